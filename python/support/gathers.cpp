/*
 * Copies the listed rows of a source into a new vector, checking each index before it is read; the
 * first bad one ends the gather with an error and the partial copy is dropped. Three gathers share
 * one template and report an internal error, while the group gather keeps its own loop so that a
 * bad row is reported as a shape error.
 */
#include "python/support/gathers.hpp"

namespace qpy {

namespace {

// Fold row lists are built from the same rows as the sources, so a row past
// the end is a fault of the binding, not of the caller.
template <class Source, class Out>
quorvel::Status gather_into(const Source& source, std::span<const std::size_t> rows, Out& out) {
    // One allocation up front; an empty row list gives an empty result, not an error.
    out.reserve(rows.size());
    for (const std::size_t r : rows) {
        if (r >= source.size()) return quorvel::err_internal("fold gather row {} out of range (len {})", r, source.size());
        out.push_back(source[r]);
    }
    return {};
}

}  // namespace

quorvel::Result<std::vector<float>> gather_f32(std::span<const float> source, std::span<const std::size_t> rows) {
    std::vector<float> out;
    QM_TRY(gather_into(source, rows, out));
    return out;
}

quorvel::Result<std::vector<std::string>> gather_str(std::span<const std::string> source,
                                                     std::span<const std::size_t> rows) {
    std::vector<std::string> out;
    QM_TRY(gather_into(source, rows, out));
    return out;
}

// Takes the vector itself because std::vector<bool> packs its bits and cannot be viewed as a span.
quorvel::Result<std::vector<bool>> gather_bool(const std::vector<bool>& source, std::span<const std::size_t> rows) {
    std::vector<bool> out;
    QM_TRY(gather_into(source, rows, out));
    return out;
}

quorvel::Result<std::vector<std::uint32_t>> gather_groups(std::span<const std::uint32_t> source,
                                                          std::span<const std::size_t> rows) {
    std::vector<std::uint32_t> out;
    out.reserve(rows.size());
    for (const std::size_t r : rows) {
        if (r >= source.size()) return quorvel::err_shape("bag_groups len {} has no row {}", source.size(), r);
        out.push_back(source[r]);
    }
    return out;
}

}  // namespace qpy
