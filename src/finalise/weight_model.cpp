/*
 * Maps a flag or a name to a WeightModel by whole-string comparison on a lowered copy, so " sqrt"
 * with a space throws.
 */
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "finalise/finalise.h"
#include "messages.h"

namespace libquorl {

WeightModel parse_weight_model(const std::variant<bool, std::string>& weight) {
    if (const bool* flag = std::get_if<bool>(&weight))
        return *flag ? WeightModel::Binary : WeightModel::Product;
    const std::string& name = std::get<std::string>(weight);
    std::string lowered = name;
    // std::tolower is undefined for negative values other than EOF, which a signed char can hold,
    // hence the unsigned cast.
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lowered == "binary") return WeightModel::Binary;
    if (lowered == "product") return WeightModel::Product;
    if (lowered == "sqrt") return WeightModel::Sqrt;
    if (lowered == "log1p" || lowered == "log") return WeightModel::Log1p;
    // The message gets the caller's spelling, not the lowered copy.
    throw std::invalid_argument(messages::unknown_weight_model(name));
}

}  // namespace libquorl
