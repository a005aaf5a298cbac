#pragma once
// The parts of the embedded module "talvo", bound in their own units.
#include "talvo/plugin_host/python.h"
#include "talvo/support/sqlite.h"

namespace talvo::host {

pybind11::object to_py(const sqlite::Value& v);
pybind11::dict to_py(const sqlite::Row& row);
sqlite::Value to_value(pybind11::handle h);

void bind_db(pybind11::module_& m);
void bind_logic(pybind11::module_& logic);
void bind_print_html(pybind11::module_& print_html);
void bind_ui(pybind11::module_& ui);

}  // namespace talvo::host
