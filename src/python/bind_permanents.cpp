// Python face of the permanents: permanent_in, permanent_fl, permanent_cx, estimate_permanent_fl,
// estimate_permanent_cx, sub_permanents_fl and sub_permanents_cx. Every one releases the interpreter
// lock for its computation (call_without_interpreter_lock); the sub-permanents are interruptible.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <string>

#include "backend/permanents/permanent.hpp"
#include "backend/permanents/permanent_estimate.hpp"
#include "backend/permanents/sub_permanents.hpp"
#include "python/array_conversion.hpp"
#include "python/bindings.hpp"
#include "python/interruptible_call.hpp"

namespace py = pybind11;

namespace {

/// How a matrix argument is accepted.
enum class Acceptance {
    exact,      ///< a numpy array of the dtype, C-contiguous; used in place
    writeable,  ///< the same, and writeable
    converted,  ///< anything numpy can turn into a C-contiguous array of the dtype (a forced cast)
};

/// A one- or two-dimensional numpy array seen as a row-major matrix; a 1-D array of length L is L x 1.
template <class T, Acceptance kAcceptance>
struct NumpyMatrix {
    // This holds a reference to the numpy array, which keeps the memory alive that view() points
    // into.
    py::array_t<T, py::array::c_style> array;
    // The shape is stored apart from the array because a 1-D array has no second dimension to read
    // back. Both values start at 0 since pybind11 creates the struct empty and load() fills it
    // afterwards.
    Eigen::Index rows = 0, cols = 0;

    // Gives a matrix over the array's own memory, without a copy, so the result must not outlive
    // this struct. It reads a pointer and two numbers and touches no Python reference count, which
    // is why the bindings below can call it after the interpreter lock has been released.
    Backend::MatrixView<T> view() const {
        using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
        // In a row-major matrix the outer stride is the distance between the starts of two rows,
        // here exactly cols because the array is C-contiguous. For a 2 x 3 matrix, the element in
        // row 1 and column 2 lies at 1 * 3 + 2 = 5. The map is over a const matrix, so even a
        // writeable array is read and not written through it.
        return Eigen::Map<const Matrix, 0, Eigen::OuterStride<>>(array.data(), rows, cols,
                                                                 Eigen::OuterStride<>(cols));
    }
};

}  // namespace

namespace pybind11::detail {

// Tells pybind11 how to turn a Python argument into a NumpyMatrix. The specialization has to be
// declared before the first m.def whose lambda takes such a matrix, otherwise the generic caster
// would be chosen. The macro below declares the member `value`, which load() fills and pybind11
// passes to the bound function.
template <class T, Acceptance kAcceptance>
struct type_caster<NumpyMatrix<T, kAcceptance>> {
    using Value = NumpyMatrix<T, kAcceptance>;
    // The signature says what is accepted: an array of exactly the dtype, C-contiguous (and writeable), in
    // the form the binding library gives Eigen references; or, when it is converted, anything array-like.
    PYBIND11_TYPE_CASTER(Value, const_name<kAcceptance == Acceptance::converted>(
                                    const_name("typing.Annotated[numpy.typing.ArrayLike, ") +
                                        npy_format_descriptor<T>::name + const_name(", \"[m, n]\"]"),
                                    const_name("typing.Annotated[numpy.typing.NDArray[") +
                                        npy_format_descriptor<T>::name + const_name("], \"[m, n]\", ") +
                                        const_name<kAcceptance == Acceptance::writeable>("\"flags.writeable\", ", "") +
                                        const_name("\"flags.c_contiguous\"]")));

    // Takes an array that already fits as it is, tries a conversion where the acceptance mode
    // allows one, then checks the dimensions and stores the result. Returning false is no error in
    // itself: pybind11 goes on to the next overload and raises TypeError when none is left.
    // `convert` is false for arguments marked noconvert.
    bool load(handle source, bool convert) {
        using Exact = py::array_t<T, py::array::c_style>;
        Exact array;
        // The check covers both the dtype and the C-contiguous layout, so a float32 array or a
        // transposed 2 x 3 view does not pass for a double matrix.
        if (Exact::check_(source)) {
            // Borrowing adds a reference to the caller's array and copies no data, so the
            // computation reads the caller's own memory.
            array = reinterpret_borrow<Exact>(source);
        } else {
            // Both conditions are needed for a conversion: the type must be declared as converted,
            // and the argument must not be marked noconvert. A nested list therefore works for
            // AnyComplexMatrix and is refused for RealMatrix.
            if (kAcceptance != Acceptance::converted || !convert) return false;
            object converted = lumenwarp_python::array_from_any(source, dtype::of<T>(),
                                                                py::array::c_style | py::array::forcecast);
            if (!converted) return false;
            // release() gives up the reference that `converted` owns and steal takes it over
            // without counting again; borrowing here would leave one reference too many and the
            // array would never be freed.
            array = reinterpret_steal<Exact>(converted.release());
        }
        // This refuses arrays of three or more dimensions, and also those of zero dimensions,
        // which is what numpy makes of a lone number.
        if (array.ndim() != 1 && array.ndim() != 2) return false;
        // Among the matrix types below, IntegerMatrix asks for this, so permanent_in refuses a
        // read-only array.
        if (kAcceptance == Acceptance::writeable && !array.writeable()) return false;
        // The shape has to be read before `array` is moved from. A 1-D array of length 5 becomes 5
        // rows and 1 column, while a 2-D array of shape (3, 2) keeps its 3 rows and 2 columns.
        value.rows = array.shape(0);
        value.cols = array.ndim() == 2 ? array.shape(1) : 1;
        value.array = std::move(array);
        return true;
    }
};

}  // namespace pybind11::detail

namespace {

// Copies the values into a newly allocated numpy array, so the result does not depend on the Eigen
// vector's lifetime. It creates a Python object and therefore must run with the interpreter lock
// held. An empty vector gives an array of length 0.
template <class T>
py::array_t<T> to_numpy(const Eigen::Matrix<T, Eigen::Dynamic, 1>& values) {
    py::array_t<T> result(values.size());
    std::copy(values.data(), values.data() + values.size(), result.mutable_data());
    return result;
}

constexpr const char* permanent_fl_doc =
    "Permanent of a square floating point matrix\n"
    "\n"
    ":param M: Square matrix of reals\n"
    ":param ptype: Name of a permanent computation algorithm. Accepted values are ``\"glynn\"`` and ``\"ryser\"``.\n"
    "              By default, Glynn method is used only when using 1 or 2 threads. Ryser is otherwise used.\n"
    ":return: The permanent value\n"
    "\n"
    "See also lumenwarp.Config to control how many CPU threads you allow you program to use.\n";

constexpr const char* permanent_cx_doc =
    "Permanent of a square complex matrix\n"
    "\n"
    ":param M: Square matrix of complex values\n"
    ":param ptype: Name of a permanent computation algorithm. Accepted values are ``\"glynn\"`` and ``\"ryser\"``.\n"
    "              By default, Glynn method is used only when using 1 or 2 threads. Ryser is otherwise used.\n"
    ":return: The permanent value\n"
    "\n"
    "See also lumenwarp.Config to control how many CPU threads you allow you program to use.\n";

// The tail is a macro because adjacent string literals are joined at compile time, which a
// constexpr pointer would not allow.
#define LUMENWARP_ESTIMATE_DOC_TAIL                                                                    \
    ":param n_iter: Number of iterations. The higher, the more accurate the result will be.\n"          \
    ":param ptype: Name of a permanent computation algorithm. Currently, only \"gurvits\" is accepted.\n" \
    ":return: A tuple containing:\n"                                                                    \
    "    * The permanent value (float)\n"                                                               \
    "    * The 99% confidence interval size\n"                                                          \
    "\n"                                                                                                \
    "See also lumenwarp.Config to control how many CPU threads you allow you program to use.\n"

constexpr const char* estimate_permanent_fl_doc =
    "Permanent estimate of a square floating point matrix, with a 99% confidence interval.\n"
    "\n"
    ":param M: Square matrix of reals\n" LUMENWARP_ESTIMATE_DOC_TAIL;

constexpr const char* estimate_permanent_cx_doc =
    "Permanent estimate of a square complex matrix, with a 99% confidence interval.\n"
    "\n"
    ".. note:: Permanent estimate on complex values is accurate for norm, but not for angles.\n"
    "\n"
    ":param M: Square matrix of complex\n" LUMENWARP_ESTIMATE_DOC_TAIL;

#undef LUMENWARP_ESTIMATE_DOC_TAIL

// Which minor each entry of the result is: the one without the row of the same index.
#define LUMENWARP_SUB_PERMANENTS_DOC_TAIL                                                                   \
    ":return: The n+1 permanents of the (n,n) matrices left when one row of M is deleted: entry i is the\n" \
    "    permanent of M without its row i\n"                                                                \
    "\n"                                                                                                    \
    "A one-dimensional M counts as one column; any other shape raises RuntimeError.\n"                      \
    "Ctrl-C stops it with KeyboardInterrupt."

constexpr const char* sub_permanents_fl_doc =
    "Permanent of n+1 (n,n) float number sub-array\n"
    "\n"
    ":param M: (n+1,n) matrix of reals, a C-contiguous numpy array of dtype float64\n"
    LUMENWARP_SUB_PERMANENTS_DOC_TAIL;

constexpr const char* sub_permanents_cx_doc =
    "Permanent of n+1 (n,n) complex number sub-array\n"
    "\n"
    ":param M: (n+1,n) matrix of complex values, or anything numpy turns into one\n"
    LUMENWARP_SUB_PERMANENTS_DOC_TAIL;

#undef LUMENWARP_SUB_PERMANENTS_DOC_TAIL

using IntegerMatrix = NumpyMatrix<int64_t, Acceptance::writeable>;
using RealMatrix = NumpyMatrix<double, Acceptance::exact>;
using ComplexMatrix = NumpyMatrix<std::complex<double>, Acceptance::exact>;
using AnyComplexMatrix = NumpyMatrix<std::complex<double>, Acceptance::converted>;

// The row-deleted permanents: interruptible by Ctrl-C, without the interpreter lock while they compute.
template <class Matrix, class Compute>
auto sub_permanents(const Matrix& matrix, Compute compute) {
    // The lock is released inside the interruptible call, around the computation alone. The
    // lambdas capture by reference, which holds because both calls return their value before this
    // function goes on.
    auto values = Python::call_interruptible(
        [&] { return Python::call_without_interpreter_lock([&] { return compute(matrix.view()); }); });
    // The conversion comes after both wrappers have returned, since building a numpy array needs
    // the interpreter lock.
    return to_numpy(values);
}

}  // namespace

// The bindings share one pattern: the caster checks the matrix with the lock held, the lambda
// computes on a view of it without the lock, and the returned value is turned into a Python object
// once the lock is back.
void bind_permanents(py::module_& m) {
    // A permanent is a determinant without the alternating signs: for the rows 1, 2 and 3, 4 it is
    // 1 * 4 + 2 * 3 = 10. The default empty ptype is handed to the backend unchanged, so the
    // choice of the algorithm is made there.
    m.def(
        "permanent_in",
        [](const IntegerMatrix& M, const std::string& ptype) {
            return Python::call_without_interpreter_lock([&] { return Backend::permanent_in(M.view(), ptype); });
        },
        py::arg("M").noconvert(), py::arg("ptype") = "", "Permanent of a square integer matrix");
    m.def(
        "permanent_fl",
        [](const RealMatrix& M, const std::string& ptype) {
            return Python::call_without_interpreter_lock([&] { return Backend::permanent_fl(M.view(), ptype); });
        },
        py::arg("M").noconvert(), py::arg("ptype") = "", permanent_fl_doc);
    m.def(
        "permanent_cx",
        [](const ComplexMatrix& M, const std::string& ptype) {
            return Python::call_without_interpreter_lock([&] { return Backend::permanent_cx(M.view(), ptype); });
        },
        py::arg("M").noconvert(), py::arg("ptype") = "", permanent_cx_doc);
    // n_iter is unsigned, so pybind11 refuses a negative number with TypeError before the backend
    // is reached. The default is a single iteration, so callers who want a narrow interval need to
    // pass their own count.
    m.def(
        "estimate_permanent_fl",
        [](const RealMatrix& M, uint32_t n_iter, const std::string& ptype) {
            return Python::call_without_interpreter_lock(
                [&] { return Backend::estimate_permanent_fl(M.view(), n_iter, ptype); });
        },
        py::arg("M").noconvert(), py::arg("n_iter") = 1, py::arg("ptype") = "", estimate_permanent_fl_doc);
    m.def(
        "estimate_permanent_cx",
        [](const ComplexMatrix& M, uint32_t n_iter, const std::string& ptype) {
            return Python::call_without_interpreter_lock(
                [&] { return Backend::estimate_permanent_cx(M.view(), n_iter, ptype); });
        },
        py::arg("M").noconvert(), py::arg("n_iter") = 1, py::arg("ptype") = "", estimate_permanent_cx_doc);
    // For the rows 1, 2 then 3, 4 then 5, 6 the result has three entries: without row 0 it is 3 *
    // 6 + 4 * 5 = 38, without row 1 it is 1 * 6 + 2 * 5 = 16, and without row 2 it is 1 * 4 + 2 *
    // 3 = 10.
    m.def(
        "sub_permanents_fl",
        [](const RealMatrix& M) {
            return sub_permanents(M, [](Backend::MatrixView<double> view) { return Backend::sub_permanents_fl(view); });
        },
        py::arg("M").noconvert(), sub_permanents_fl_doc);
    // M is not marked noconvert here, unlike in the other bindings, and that is what lets load()
    // reach its conversion: nested lists and real arrays are accepted too, at the price of a
    // converted copy.
    m.def(
        "sub_permanents_cx",
        [](const AnyComplexMatrix& M) {
            return sub_permanents(
                M, [](Backend::MatrixView<std::complex<double>> view) { return Backend::sub_permanents_cx(view); });
        },
        py::arg("M"), sub_permanents_cx_doc);
}
