#include "python/memory_reserve.hpp"

#include <spdlog/details/os.h>
#include <cxxabi.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>

namespace Python::memory_reserve {

namespace {

// Four chunks of 2 MiB: one released chunk leaves room for the C library to extend its heap (it maps at
// least 1 MiB when it cannot move the program break), the others cover failures in a constructor's body
// before its object is completed. The pages are never touched, so the reserve costs address space only.
constexpr std::size_t kChunkSize = std::size_t{2} << 20;
constexpr std::size_t kChunkCount = 4;

/// The chunks of the reserve; a released chunk is null. The new-handler may release chunks on any thread;
/// only threads holding the interpreter lock map them again.
std::array<std::atomic<void*>, kChunkCount> chunks{};

/// How many chunks were released since the reserve was last complete; 0 when it is complete.
std::atomic<std::size_t> released{0};

/// The new-handler installed before this module's, called once the reserve is used up. Recorded before this
/// module's handler is installed, since any thread may call that handler as soon as it is.
std::atomic<std::new_handler> previous_handler{nullptr};

/// The creation slot that the binding library gave the classes (the same for all of them).
newfunc library_new = nullptr;

void* map_chunk() noexcept {
    void* chunk = mmap(nullptr, kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return chunk == MAP_FAILED ? nullptr : chunk;
}

/// Unmaps one chunk of the reserve; false when none is left.
bool release_chunk() noexcept {
    for (auto& chunk : chunks) {
        if (void* held = chunk.exchange(nullptr, std::memory_order_acq_rel)) {
            released.fetch_add(1, std::memory_order_acq_rel);
            munmap(held, kChunkSize);
            return true;
        }
    }
    return false;
}

/// The new-handler: a failed C++ allocation releases one chunk and is tried again; once the reserve is used
/// up, the handler installed before takes over, or the allocation throws std::bad_alloc as it would without
/// any handler.
void on_allocation_failure() {
    if (release_chunk()) return;
    if (const std::new_handler previous = previous_handler.load(std::memory_order_acquire)) {
        previous();
        return;
    }
    throw std::bad_alloc();
}

/// Installs `on_allocation_failure`, chained to the handler it replaces, which is recorded first.
void install_handler() {
    const std::new_handler recorded = std::get_new_handler();
    previous_handler.store(recorded, std::memory_order_release);
    // Another thread may install a handler between the two calls: the one replaced is then the one to chain to.
    const std::new_handler replaced = std::set_new_handler(&on_allocation_failure);
    if (replaced != recorded) previous_handler.store(replaced, std::memory_order_release);
}

/// The allocation slot of a guarded class: a complete reserve first, then the object (PyType_GenericAlloc,
/// the slot it replaces). Throws std::bad_alloc with Python's MemoryError set instead of returning null,
/// which the binding library does not check. Called only from C++ code (the binding library's object
/// creation), whose callers catch the exception: a result conversion inside a call, or `create_guarded`.
PyObject* allocate_guarded(PyTypeObject* type, Py_ssize_t items) {
    if (!replenish()) {
        PyErr_NoMemory();
        throw std::bad_alloc();
    }
    PyObject* object = PyType_GenericAlloc(type, items);
    if (object == nullptr) throw std::bad_alloc();  // PyType_GenericAlloc has set MemoryError
    return object;
}

/// The creation slot of a guarded class, called by Python (`cls(...)`, `cls.__new__(cls)`): the binding
/// library's slot, with a C++ exception from it turned into the Python error it stands for. The unwind by which
/// the interpreter's exit ends a thread passes, should Python code that gives the lock up run inside the slot
/// (interpreter_lock.hpp).
PyObject* create_guarded(PyTypeObject* type, PyObject* arguments, PyObject* keywords) {
    try {
        return library_new(type, arguments, keywords);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_TypeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_TypeError, "object creation failed");
    }
    return nullptr;
}

/// Gives `type` a `__new__` of its own, as Python gives the classes it creates: the interpreter's wrapper of
/// the creation slot, bound to `type`. Without it, `cls.__new__` is the binding library's base class's,
/// which refuses to run a creation slot other than its own.
void give_own_new(PyTypeObject* type) {
    PyObject* dictionary = type->tp_dict;
    if (PyDict_GetItemString(dictionary, "__new__") != nullptr) return;
    const pybind11::object object_new =
        pybind11::reinterpret_borrow<pybind11::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__new__");
    if (!PyCFunction_Check(object_new.ptr())) throw std::runtime_error("object.__new__ is no built-in function");
    PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(object_new.ptr())->m_ml;
    const pybind11::object own_new = pybind11::reinterpret_steal<pybind11::object>(
        PyCFunction_NewEx(definition, reinterpret_cast<PyObject*>(type), nullptr));
    if (!own_new || PyDict_SetItemString(dictionary, "__new__", own_new.ptr()) != 0)
        throw pybind11::error_already_set();
    PyType_Modified(type);
}

}  // namespace

void install() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // The C library allocates a shared library's thread-local storage at a thread's first use of it, and
    // aborts the process when that allocation fails. Using it now, on the loading thread (the interpreter's
    // main thread), allocates it while memory is plentiful: the C++ runtime's exception state, read by every
    // throw, and spdlog's thread id, read by every log line. (The runtime's function is declared pure: its
    // result is stored so that the call is not left out.)
    [[maybe_unused]] volatile const int exceptions_in_flight = std::uncaught_exceptions();
    [[maybe_unused]] volatile const std::size_t thread_id = spdlog::details::os::thread_id();
    released.store(kChunkCount);  // every chunk is still to be mapped
    if (!replenish()) throw std::bad_alloc();
    install_handler();
}

bool replenish() noexcept {
    if (released.load(std::memory_order_acquire) == 0) return true;
    for (auto& chunk : chunks) {
        if (chunk.load(std::memory_order_acquire) != nullptr) continue;
        void* mapped = map_chunk();
        if (mapped == nullptr) return false;
        void* expected = nullptr;
        if (chunk.compare_exchange_strong(expected, mapped, std::memory_order_acq_rel))
            released.fetch_sub(1, std::memory_order_acq_rel);
        else
            munmap(mapped, kChunkSize);
    }
    return true;
}

void guard_object_creation(PyTypeObject* type) {
    if (type->tp_new == &create_guarded) return;
    if (library_new == nullptr) {
        // The binding library's common base class, the last base before `object`, holds its creation slot.
        PyTypeObject* base = type;
        while (base->tp_base != nullptr && base->tp_base != &PyBaseObject_Type) base = base->tp_base;
        library_new = base->tp_new;
    }
    // A class with a creation or allocation slot of its own (none of the module's) is left as it is.
    if (type->tp_new != library_new || type->tp_alloc != &PyType_GenericAlloc) return;
    give_own_new(type);
    type->tp_alloc = &allocate_guarded;
    type->tp_new = &create_guarded;
}

}  // namespace Python::memory_reserve
