// The CPU reference backtester: indicators, condition argument readers, external
// series operands, condition evaluation and the backtest loop.
#pragma once

#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/conditions.h"
#include "tilvarscript_cuda_engine/cpu/equity_observer.h"
#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/cpu/indicators.h"
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"
#include "tilvarscript_cuda_engine/cpu/readers.h"
