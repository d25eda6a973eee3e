// What a deployed bank holds, read without rows: the census of tables and
// cells by interaction order, the deployed supports and the effect count.
// Shared by the single-output and multiclass table-model classes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tables/bank.hpp"

namespace qpy {

// {"banks": n, "tables": {order: count}, "cells": {order: cells}}, orders
// ascending; "cells" sums the shapes of dense tables only; counts saturate
// at 2^64 - 1. nullptr with the Python error set on failure.
PyObject* deployed_census_dict(std::span<const quorvel::TableBank* const> banks, std::size_t n);

// The distinct non-empty supports of the bank's effects, ascending.
std::vector<std::vector<std::uint32_t>> deployed_supports(const quorvel::TableBank& bank);

// Dense tables plus factored effects.
std::size_t deployed_table_count(const quorvel::TableBank& bank);

}  // namespace qpy
