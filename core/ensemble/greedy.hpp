// Greedy selection over a hyper-parameter grid: a library of single models
// scored on held-out rows, weighted by greedy forward selection with
// replacement on bootstrap resamples of those rows, merged into one soup.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../error.hpp"
#include "../loss/loss.hpp"
#include "../model/config.hpp"
#include "../model/model.hpp"

namespace quorvel {

struct LibraryMember {
    Model model;
    std::vector<float> raw;  // held-out raw scores, offset included
    double deviance = 0.0;   // held-out deviance of `raw`
};

// Mixed-radix digit of a candidate list: the element at index mod length;
// the index becomes index div length.
struct hp_choice_at {
    template <class T>
    static Result<T> take(const std::vector<T>& list, std::uint64_t& index) {
        if (list.empty()) return err_config("HpGrid candidate lists must be non-empty");
        const T v = list[index % list.size()];
        index /= list.size();
        return v;
    }
};

// One weight per member, in library order, summing to 1.
Result<std::vector<double>> greedy_selection_weights(std::span<const LibraryMember> library,
                                                     std::span<const float> y_hold, std::span<const float> w_hold,
                                                     const Loss& loss, std::uint64_t seed,
                                                     std::uint16_t selection_bags, std::uint8_t seed_top_n);

Result<Model> fit_greedy_select(const Config& config, const BinnedMatrix& matrix, std::span<const float> y,
                                const FitRequest& fit_request, const CatEncoderStore& cat_encoders);

}  // namespace quorvel
