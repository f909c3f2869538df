// Umbrella header: the whole public interface of qel.
#pragma once

#include "qel/error.hpp"
#include "qel/exchange/error.hpp"
#include "qel/graph.hpp"
#include "qel/memory/arena.hpp"
#include "qel/schedule.hpp"
#include "qel/support/debug_format.hpp"
#include "qel/support/internal_error.hpp"
#include "qel/support/log.hpp"
