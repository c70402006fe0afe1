#include "kernels/kernels.h"
#include "kernels/line_writers.h"
#include "kernels/vector_clones.h"
#include "messages.h"

#include <stdexcept>
#include <string>

namespace libquorl {

// Each cell is computed with the same operations, in the same order, as the
// matrix expressions A*h + B (directed) and (A*w + B) + B' (undirected), where
// A = r'r, B = g'r; every product has inner dimension 1.
LIBQUORL_VECTOR_CLONES
void connection_matrix_into(const double* __restrict g, const double* __restrict r,
                            arma::uword p, double w, bool ordered, double* __restrict out) {
    if (ordered) {
        line_writers::Unweighed as_is;
        line_writers::directed_connections<line_writers::Into::Line>(g, r, p, w, out, nullptr,
                                                                     as_is);
    } else {
        for (arma::uword b = 0; b < p; ++b) {
            double* col = out + b * p;
            const double rb = r[b], gb = g[b];
            for (arma::uword a = 0; a < p; ++a)
                col[a] = ((r[a] * rb) * w + g[a] * rb) + r[a] * gb;
        }
    }
}

arma::mat connection_matrix(arma::rowvec ground, arma::rowvec response,
                            double response_weight, bool ordered) {
    const arma::uword ng = ground.n_elem, nr = response.n_elem;
    if (ng != nr) {
        const std::string g_r = messages::shape(ng, nr), r_r = messages::shape(nr, nr);
        throw std::logic_error(ordered ? messages::incompatible_dimensions("addition", g_r, r_r)
                                       : messages::incompatible_dimensions("addition", r_r, g_r));
    }
    arma::mat m(nr, nr, arma::fill::none);
    connection_matrix_into(ground.memptr(), response.memptr(), nr, response_weight,
                           ordered, m.memptr());
    return m;
}

}  // namespace libquorl
