#include "circuit/rectangular_decomposer.hpp"

#include <nlopt.hpp>
#include <numbers>
#include <random>
#include <stdexcept>

#include "backend/dense_storage.hpp"
#include "backend/unitary_check.hpp"
#include "circuit/beam_splitter.hpp"
#include "circuit/phase_shifter.hpp"
#include "runtime/config.hpp"
#include "runtime/logging.hpp"
#include "runtime/rng.hpp"
#include "spaces/squared_magnitude.hpp"

namespace Circuit {

namespace {

using Complex = std::complex<double>;
constexpr Complex kI{0.0, 1.0};
constexpr double kHalfPi = std::numbers::pi / 2.0;

// PRAXIS stops on the absolute f tolerance; this bound only ends a run that would not (its point is then
// judged like any other).
constexpr int kMaxEvaluations = 20000;
// NLopt's generator (PRAXIS draws from it) is seeded with this at the start of every decomposition, so
// decompositions repeat exactly.
constexpr unsigned long kNloptSeed = 20240229;

// NLopt's object interface of this version takes a plain function and a data pointer: the cost is the data.
double callCost(unsigned n, const double* x, double* grad, void* data) {
    return (*static_cast<const RectangularDecomposer::Cost*>(data))(n, x, grad);
}

}  // namespace

// e^(i p) as (cos p, sin p): the values of the complex exponential, without its general-case checks.
MZI::MZI(double p0, double p1) : a_(std::polar(1.0, p0)), b_(std::polar(1.0, p1)) {}

Complex MZI::operator()(int row, int column) const {
    if (row == 0 && column == 0) return a_ * (b_ - 1.0) / 2.0;
    if (row == 0 && column == 1) return kI * (b_ + 1.0) / 2.0;
    if (row == 1 && column == 0) return kI * a_ * (b_ + 1.0) / 2.0;
    if (row == 1 && column == 1) return (1.0 - b_) / 2.0;
    throw std::out_of_range("invalid index for MZI matrix");
}

Matrix MZI::matrix() const {
    Matrix matrix(2, 2);
    matrix << (*this)(0, 0), (*this)(0, 1), (*this)(1, 0), (*this)(1, 1);
    return matrix;
}

RectangularDecomposer::RectangularDecomposer(double precision) : precision_(precision) {}

RectangularDecomposer::~RectangularDecomposer() = default;

void RectangularDecomposer::decompose(const Matrix& unitary) {
    // The copies of `unitary` are made in new storage before they replace the matrices (Backend::reassign): a copy
    // whose allocation fails leaves its matrix as it was, and the decomposer keeps its last decomposition.
    Backend::reassign(target_, unitary);
    left_operations_.clear();
    right_operations_.clear();
    if (unitary.rows() != unitary.cols() || !Backend::isUnitary(unitary, config.unitary_check_precision))
        throw std::runtime_error("Rectangular decomposition only works for unitary matrices");
    Backend::reassign(working_, unitary);
    size_ = static_cast<long>(unitary.rows());
    nlopt::srand(kNloptSeed);
    try {
        _diagonalizeMatrix();
        _reverseLeftMatrices();
        _buildInterferometers();
        computed_ = true;
    } catch (const std::exception& error) {
        log_on_channel(Logging::Channel::General, spdlog::level::err, "RectangularDecomposer::decompose(): {}",
                       error.what());
        throw std::runtime_error("RectangularDecomposer: decomposition failed");
    }
}

void RectangularDecomposer::_diagonalizeMatrix() {
    const long n = size_;
    for (long diagonal = 0; diagonal + 1 < n; ++diagonal) {
        for (long step = 0; step <= diagonal; ++step) {
            if (diagonal % 2 == 0)
                _nullifyMatrixElement(n - 1 - step, diagonal - step, true);
            else
                _nullifyMatrixElement(n - 1 - diagonal + step, step, false);
        }
    }
}

void RectangularDecomposer::_nullifyMatrixElement(long row, long col, bool column_side) {
    if (column_side) {
        // Entry (row, col) of W . T^dagger, T acting on columns col and col + 1.
        const Cost cost = [this, row, col](unsigned int, const double* phases, double*) {
            const MZI mzi(phases[0], phases[1]);
            return squared_magnitude(working_(row, col) * std::conj(mzi(0, 0)) +
                                  working_(row, col + 1) * std::conj(mzi(0, 1)));
        };
        std::vector<double> phases = _solve(cost);
        const Matrix mzi_adjoint = MZI(phases[0], phases[1]).matrix().adjoint();
        auto columns = working_.middleCols(col, 2);
        columns = columns * mzi_adjoint;
        right_operations_.push_back({col, std::move(phases)});
    } else {
        // Entry (row, col) of T . W, T acting on rows row - 1 and row.
        const Cost cost = [this, row, col](unsigned int, const double* phases, double*) {
            const MZI mzi(phases[0], phases[1]);
            return squared_magnitude(mzi(1, 0) * working_(row - 1, col) + mzi(1, 1) * working_(row, col));
        };
        const std::vector<double> phases = _solve(cost);
        Matrix mzi = MZI(phases[0], phases[1]).matrix();
        auto rows = working_.middleRows(row - 1, 2);
        rows = mzi * rows;
        left_operations_.push_back({row, std::move(mzi)});
    }
}

std::vector<double> RectangularDecomposer::_solve(const Cost& cost) const {
    if (!praxis_) {
        // One NLopt object serves every minimisation: only the objective changes between them.
        praxis_ = std::make_unique<nlopt::opt>(nlopt::LN_PRAXIS, 2);
        praxis_->set_ftol_abs(1e-16);
        praxis_->set_maxeval(kMaxEvaluations);
    }
    praxis_->set_min_objective(&callCost, const_cast<Cost*>(&cost));
    std::vector<double> phases{kHalfPi, kHalfPi};
    double minimum = 0.0;
    praxis_->optimize(phases, minimum);  // a negative result code throws NLopt's own exception
    if (precision_ > minimum) return phases;
    // The attempt failed. A further attempt would start from a random point, drawn here; but there is a
    // single attempt, so the drawn point goes unused.
    std::uniform_real_distribution<double> angle(0.0, 2.0 * std::numbers::pi);
    const std::vector<double> next_start{angle(RNG::rng), angle(RNG::rng)};
    (void)next_start;
    throw std::runtime_error("max iteration reach for optimisation.");
}

void RectangularDecomposer::_reverseLeftMatrices() {
    for (auto operation = left_operations_.rbegin(); operation != left_operations_.rend(); ++operation) {
        auto rows = working_.middleRows(operation->row - 1, 2);
        rows = operation->matrix.adjoint() * rows;
        _nullifyMatrixElement(operation->row, operation->row - 1, true);
    }
}

void RectangularDecomposer::_buildInterferometers() {
    const auto mode_count = static_cast<unsigned int>(size_);
    auto interferometer = std::make_shared<CompositeCircuit>(mode_count, "Rectangular interferometer");
    auto phase_correction = std::make_shared<CompositeCircuit>(mode_count, "PhaseCorrection");
    for (const auto& operation : right_operations_) {
        auto mzi = std::make_shared<CompositeCircuit>(2, "MZI");
        mzi->add(0, std::make_shared<PhaseShifter>(operation.phases[0]));
        mzi->add(0, std::make_shared<BeamSplitter_Rx>(kHalfPi));
        mzi->add(0, std::make_shared<PhaseShifter>(operation.phases[1]));
        mzi->add(0, std::make_shared<BeamSplitter_Rx>(kHalfPi));
        interferometer->add(static_cast<unsigned int>(operation.column), mzi, true);
    }
    for (long mode = 0; mode < size_; ++mode) {
        const Complex diagonal = working_(mode, mode);
        phase_correction->add(static_cast<unsigned int>(mode),
                              std::make_shared<PhaseShifter>(std::atan2(diagonal.imag(), diagonal.real())));
    }
    interferometer_ = std::move(interferometer);
    phase_correction_ = std::move(phase_correction);
}

std::shared_ptr<CompositeCircuit> RectangularDecomposer::getInterferometer(bool add_phase_correction) const {
    if (!computed_)
        throw std::runtime_error("RectangularDecomposer must be computed before giving the resulting interferometer");
    if (!add_phase_correction) return interferometer_;
    auto corrected =
        std::make_shared<CompositeCircuit>(interferometer_->m, "Rectangular interferometer with phase correction");
    corrected->add(0, interferometer_, true);
    corrected->add(0, phase_correction_, true);
    return corrected;
}

}  // namespace Circuit
