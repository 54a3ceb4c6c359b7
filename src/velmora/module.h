// Shared state and entry points of the extension module velmora.velmora.
#pragma once

#include <Python.h>

#include "core/master/context.h"

namespace velmora::py {

// The master object: every table of one master, embedded.
struct MasterObject {
  PyObject_HEAD
  MasterStorage storage;        // constructed in tp_new, destroyed in tp_dealloc
  int32_t* settings_view[2];    // this master's sdo_read_timeout and sdo_write_timeout
  int32_t sdo_read_timeout;
  int32_t sdo_write_timeout;
  int8_t always_release_gil;
  uint8_t context_initialized;
  bool constructed;
};

struct ModuleState {
  PyObject* module = nullptr;  // the module lives as long as the process
  PyTypeObject* master_type = nullptr;
  PyTypeObject* settings_type = nullptr;
  PyTypeObject* timeouts_type = nullptr;
};
extern ModuleState g_module;

// A module-level name looked up at call time (borrowed reference or null with
// NameError set).
PyObject* module_global(const char* name);

bool add_master_type(PyObject* module);
bool add_settings_types(PyObject* module);
bool add_module_functions(PyObject* module);

// "ORVEX Network interface is not initialized ..." unless the master is open.
// Calls the method by lookup, so subclasses may override it.
bool check_open(PyObject* master);
// 1: run the core call without the interpreter lock, 0: keep it, -1: error.
int release_gil_decision(PyObject* master, PyObject* release_gil);

}  // namespace velmora::py
