// Everything the Python bindings call.
#pragma once

#include "layout/layout.h"
#include "kernels/kernels.h"
#include "tensor/tensor.h"
#include "finalise/finalise.h"
#include "finalise/unit_groups.h"
#include "decay/decay.h"
