/*
 * Implements the awaitable that Python sees for an Operation: a hand-written coroutine type that
 * asyncio can drive like a native one. make_coroutine() wraps an operation; the first step finds
 * the running loop, creates a future, attaches both to the operation and starts it, then yields
 * the future to the task. When the work is done, Operation::finish() marks it completed and posts
 * to the loop's waker, and the next step turns the outcome into a return value or an exception.
 * Closing, throwing or collecting the coroutine cancels pending work first.
 * register_coroutine_type() must run before the first make_coroutine().
 */
#include "orvel/coroutine.hpp"

#include <string>

#include <structmember.h>

#include "orvel/errors.hpp"
#include "orvel/loop_waker.hpp"
#include "orvel/runtime.hpp"

namespace nb = nanobind;

namespace orvel {

Operation::~Operation() = default;

void Operation::finish(std::shared_ptr<Operation> operation) {
  // Marked before the wake-up is posted, so the step it triggers finds the operation completed.
  // The release order publishes the outcome written earlier by the worker thread.
  operation->completed_.store(true, std::memory_order_release);
  // The waker is copied to a local first, because the operation that holds it is moved away in the
  // same call and may be destroyed inside it.
  if (auto waker = operation->waker_) waker->post(std::move(operation));
}

namespace {

// Interned names, made once (GIL held).
struct Names {
  PyObject* blocking = PyUnicode_InternFromString("_asyncio_future_blocking");
  PyObject* get_running_loop = nullptr;
};

Names& names() {
  // Held through a pointer that is never deleted, so no destructor touches these Python objects
  // after the interpreter has gone.
  static Names* n = [] {
    auto* made = new Names;
    nb::object get_running_loop = nb::module_::import_("asyncio").attr("get_running_loop");
    made->get_running_loop = get_running_loop.release().ptr();
    return made;
  }();
  return *n;
}


// Moves forward only. Pending means that the future exists and the operation was attached; close,
// throw or a failed start can lead from Created straight to Finished.
enum class State : std::uint8_t { Created, Pending, Finished };

// Python allocates this as raw memory, so the shared_ptr member is built by placement new in
// make_coroutine() and destroyed by hand in coroutine_dealloc().
struct CoroutineObject {
  PyObject_HEAD
  const char* name_text;      // static storage
  const char* qualname_text;  // static storage
  PyObject* name;             // made when first asked for
  PyObject* qualname;         // made when first asked for
  PyObject* future;  // while pending
  PyObject* keep;    // until finished
  PyObject* weakrefs;
  std::shared_ptr<Operation> operation;  // until finished
  State state;
};

// Set once by register_coroutine_type() and kept for the life of the process.
PyTypeObject* coroutine_type = nullptr;

CoroutineObject* as_coroutine(PyObject* self) { return reinterpret_cast<CoroutineObject*>(self); }

// A borrowed name string, made from its text on first use; nullptr with an exception set.
PyObject* name_object(PyObject*& slot, const char* text) {
  if (!slot) slot = PyUnicode_InternFromString(text);
  return slot;
}

// Ends the coroutine: no future, no operation, no kept object.
void finish(CoroutineObject* co) {
  // Set first, because the releases below can run Python code that comes back to this coroutine
  // and must find it finished. Calling this twice is harmless, as the pointers are then already
  // empty.
  co->state = State::Finished;
  // Work still running elsewhere may hold the operation after this coroutine lets go, so it is cut
  // off from the future before the reference is dropped.
  if (co->operation) co->operation->detach_future();
  co->operation.reset();
  Py_CLEAR(co->future);
  Py_CLEAR(co->keep);
}

// Must come before finish(), which drops the operation. In the Created state there is no work to
// stop yet.
void cancel_pending(CoroutineObject* co) {
  if (co->state == State::Pending && co->operation) co->operation->cancel();
}

// Converts the operation's outcome into the value the await returns. Returns nullptr with an
// exception set on failure.
PyObject* take_result(CoroutineObject* co) {
  // A local reference keeps the operation alive during the conversion, even if Python code run by
  // it closes this coroutine.
  std::shared_ptr<Operation> op = co->operation;
  nb::handle keep = co->keep;
  PyObject* result = nullptr;
  try {
    result = op->take_result(keep).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (std::exception& e) {
    set_fatal(e.what());
  } catch (...) {
    set_fatal("unrecoverable join error");
  }
  // Reached on success and failure alike, so a result can be taken only once and a further await
  // raises.
  finish(co);
  return result;
}

// Yields the pending future to the task as `await future` would.
PyObject* yield_future(CoroutineObject* co) {
  // An asyncio task accepts a yielded future only with this flag set, and clears it when it starts
  // to wait. It therefore has to be set again at each yield, or the task raises RuntimeError.
  if (PyObject_SetAttr(co->future, names().blocking, Py_True) < 0) return nullptr;
  return Py_NewRef(co->future);
}

// Starts the operation on the running loop. False with an exception set on failure.
bool begin(CoroutineObject* co) {
  // Fails with RuntimeError when no loop is running, for example when send() is called by hand
  // outside asyncio.
  PyObject* loop = PyObject_CallNoArgs(names().get_running_loop);
  if (!loop) {
    finish(co);
    return false;
  }
  try {
    // Takes over the new reference to the loop, so it is released on each way out, exceptions
    // included.
    nb::object guard = nb::steal(loop);
    std::shared_ptr<Waker> waker = waker_for(loop);
    PyObject* future = new_future(loop);
    if (!future) throw nb::python_error();
    co->future = future;
    // Attached before start(), since the work may complete on another thread at once and finish()
    // then needs the waker.
    co->operation->attach(std::move(waker), future);
    // An operation with a runtime gets it driven by the awaiting loop before any work is started;
    // one without a runtime skips this.
    if (Runtime* runtime = co->operation->runtime(); runtime && runtime->driver() != loop) drive(loop, *runtime);
    co->state = State::Pending;
    // May throw, as the blocking pool's operation does once the pool is stopped; the handlers
    // below then finish the coroutine and raise the error at the await.
    co->operation->start();
  } catch (nb::python_error& e) {
    e.restore();
    finish(co);
    return false;
  } catch (std::exception& e) {
    set_fatal(e.what());
    finish(co);
    return false;
  }
  return true;
}

// One step: PYGEN_NEXT with the future to wait on, PYGEN_RETURN with the result, or PYGEN_ERROR.
PySendResult step(CoroutineObject* co, PyObject* arg, PyObject** out) {
  *out = nullptr;
  switch (co->state) {
    case State::Finished:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case State::Created:
      // Same rule and wording as Python's own coroutines: there is no suspended await yet that
      // could receive a value.
      if (arg && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      if (!begin(co)) return PYGEN_ERROR;
      // The first step always waits, however fast the work was: the result comes through the
      // loop's waker, so an await behaves the same whatever the timing.
      *out = yield_future(co);
      return *out ? PYGEN_NEXT : PYGEN_ERROR;
    case State::Pending:
      break;
  }
  // A step can also arrive before the work is done; it then waits on the same future again. The
  // value sent in is ignored in this state, because the result comes from the operation.
  if (co->operation->completed()) {
    *out = take_result(co);
    return *out ? PYGEN_RETURN : PYGEN_ERROR;
  }
  *out = yield_future(co);
  return *out ? PYGEN_NEXT : PYGEN_ERROR;
}

// The interpreter's await prefers this slot, which hands back the result directly and spares a
// StopIteration.
PySendResult coroutine_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  return step(as_coroutine(self), arg, out);
}

// Raises StopIteration(value) the way generators do, so that tuples and exceptions survive.
void set_stop_iteration(PyObject* value) {
  // Building the instance first matters: PyErr_SetObject would spread a bare tuple over the
  // arguments, so (1, 2) would become StopIteration(1, 2), whose value is just 1.
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (stop) {
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  }
}

// Maps a step to the calling style of send() and __next__: a yielded future is returned, while a
// result becomes StopIteration with a null return.
PyObject* send_as_method(PyObject* self, PyObject* arg, bool iternext) {
  PyObject* out;
  switch (step(as_coroutine(self), arg, &out)) {
    case PYGEN_NEXT:
      return out;
    case PYGEN_RETURN:
      // For the tp_iternext slot, null without an exception already means "ended with None", so
      // that case needs no exception object. send() is an ordinary method and must raise.
      if (!(iternext && out == Py_None)) set_stop_iteration(out);
      Py_DECREF(out);
      return nullptr;
    default:
      return nullptr;
  }
}

PyObject* coroutine_send(PyObject* self, PyObject* arg) { return send_as_method(self, arg, false); }
PyObject* coroutine_iternext(PyObject* self) { return send_as_method(self, Py_None, true); }

// The coroutine is its own iterator, because it has the tp_iternext slot.
PyObject* coroutine_await(PyObject* self) { return Py_NewRef(self); }

// throw(exc) or the older throw(type, value=None, traceback=None): stops the work and raises
// the exception out of the coroutine.
PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
    return nullptr;
  }
  PyObject* type = args[0];
  PyObject* value = nargs > 1 ? args[1] : Py_None;
  PyObject* traceback = nargs > 2 ? args[2] : Py_None;
  CoroutineObject* co = as_coroutine(self);
  // Stops the work before the exception argument is looked at, so even a call that ends in
  // TypeError for a bad argument leaves the coroutine finished.
  cancel_pending(co);
  finish(co);
  if (PyExceptionInstance_Check(type)) {
    if (value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
  } else if (PyExceptionClass_Check(type)) {
    // A value of None makes Python create the exception without arguments.
    PyErr_SetObject(type, value);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return nullptr;
  }
  if (traceback != Py_None) {
    PyObject *t, *v, *tb;
    // Fetch hands over ownership of all three references and Restore takes it back, so the
    // replaced traceback is released and the given one gets a reference of its own.
    PyErr_Fetch(&t, &v, &tb);
    Py_XDECREF(tb);
    PyErr_Restore(t, v, Py_NewRef(traceback));
  }
  return nullptr;
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
  CoroutineObject* co = as_coroutine(self);
  // Also valid on a coroutine that never started: it becomes Finished, which keeps the "never
  // awaited" warning from appearing later.
  cancel_pending(co);
  finish(co);
  Py_RETURN_NONE;
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroutineObject* co = as_coroutine(self);
  // Instances of a heap type own a reference to their type, so the collector has to be told about
  // it. The name strings cannot be part of a cycle and are left out.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(co->future);
  Py_VISIT(co->keep);
  return 0;
}

int coroutine_clear(PyObject* self) {
  CoroutineObject* co = as_coroutine(self);
  // Breaking a cycle ends the coroutine for good, so its work is cancelled along with it.
  cancel_pending(co);
  finish(co);
  return 0;
}

void coroutine_dealloc(PyObject* self) {
  CoroutineObject* co = as_coroutine(self);
  PyTypeObject* type = Py_TYPE(self);
  // Untracked before anything is torn down, so a collection set off by the code below does not
  // traverse a half-destroyed object.
  PyObject_GC_UnTrack(self);
  if (co->weakrefs) PyObject_ClearWeakRefs(self);
  if (co->state == State::Created) {
    PyObject *t, *v, *tb;
    // Deallocation can happen while another exception is propagating, so that one is set aside
    // around the warning. If warnings are turned into errors, the error is reported as unraisable,
    // because a deallocator cannot raise.
    PyErr_Fetch(&t, &v, &tb);
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", co->qualname_text) < 0)
      PyErr_WriteUnraisable(self);
    PyErr_Restore(t, v, tb);
  }
  cancel_pending(co);
  finish(co);
  Py_CLEAR(co->name);
  Py_CLEAR(co->qualname);
  co->operation.~shared_ptr();
  type->tp_free(self);
  // The type goes last: its tp_free is still needed one line above, and this may be its final
  // reference.
  Py_DECREF(type);
}

PyObject* coroutine_repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine object %s at %p>", as_coroutine(self)->qualname_text, self);
}

PyObject* get_name(PyObject* self, void*) {
  CoroutineObject* co = as_coroutine(self);
  return Py_XNewRef(name_object(co->name, co->name_text));
}
PyObject* get_qualname(PyObject* self, void*) {
  CoroutineObject* co = as_coroutine(self);
  return Py_XNewRef(name_object(co->qualname, co->qualname_text));
}
PyObject* get_await(PyObject* self, void*) {
  PyObject* future = as_coroutine(self)->future;
  return Py_NewRef(future ? future : Py_None);
}
// No Python frame or code object stands behind this coroutine, so cr_frame and cr_code answer
// None.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_false(PyObject*, void*) { Py_RETURN_FALSE; }

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(value) -> the next awaited future; raises StopIteration when done."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
     "throw(exception) -> stops the operation and raises the exception."},
    {"close", coroutine_close, METH_NOARGS, "close() -> stops the operation."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_running", get_false, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroutineObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

void register_coroutine_type() {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
      {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
      {Py_tp_iternext, reinterpret_cast<void*>(coroutine_iternext)},
      {Py_tp_methods, coroutine_methods},
      {Py_tp_getset, coroutine_getset},
      {Py_tp_members, coroutine_members},
      {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
      {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
      {0, nullptr},
  };
  PyType_Spec spec{"tessel_orvel.coroutine", sizeof(CoroutineObject), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw nb::python_error();
  coroutine_type = reinterpret_cast<PyTypeObject*>(type);
  // Makes isinstance(x, collections.abc.Coroutine) true, which asyncio checks before it accepts an
  // object in create_task() or run().
  nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(nb::handle(type));
}

nb::object make_coroutine(std::shared_ptr<Operation> operation, const char* name, const char* qualname,
                          nb::handle keep) {
  // The memory is not zeroed, so each field must be set before the collector may see the object;
  // tracking therefore comes last. The allocation also takes the reference to the type that
  // coroutine_dealloc() gives back.
  auto* co = PyObject_GC_New(CoroutineObject, coroutine_type);
  if (!co) throw nb::python_error();
  co->name_text = name;
  co->qualname_text = qualname;
  co->name = nullptr;
  co->qualname = nullptr;
  co->future = nullptr;
  co->keep = keep ? Py_NewRef(keep.ptr()) : nullptr;
  co->weakrefs = nullptr;
  new (&co->operation) std::shared_ptr<Operation>(std::move(operation));
  co->state = State::Created;
  PyObject_GC_Track(co);
  return nb::steal(reinterpret_cast<PyObject*>(co));
}

}  // namespace orvel
