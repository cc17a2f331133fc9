// Type slots for a bound class whose C++ record holds a Python reference (thread metadata): the
// cycle collector must be told about it, since an object held by its own metadata is a cycle.
//
//   nb::class_<Record>(m, "Name", nb::type_slots(held_reference_slots<Record, &reference_of>))
//
// where `reference_of(Record&)` returns the record's nanobind::object.
#pragma once

#include <nanobind/nanobind.h>

namespace orvel {

template <class Record, nanobind::object& (*Held)(Record&)>
int traverse_held(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nanobind::inst_ready(self)) return 0;
  Py_VISIT(Held(*nanobind::inst_ptr<Record>(self)).ptr());
  return 0;
}

template <class Record, nanobind::object& (*Held)(Record&)>
int clear_held(PyObject* self) {
  if (nanobind::inst_ready(self)) Held(*nanobind::inst_ptr<Record>(self)) = nanobind::none();
  return 0;
}

template <class Record, nanobind::object& (*Held)(Record&)>
inline PyType_Slot held_reference_slots[3] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_held<Record, Held>)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear_held<Record, Held>)},
    {0, nullptr},
};

}  // namespace orvel
