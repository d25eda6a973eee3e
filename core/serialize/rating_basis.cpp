/*
 * Binds the two basis records to the generic record codec: each gets a constexpr field table, a
 * descriptor and a JsonCodec specialization built on them, and read_rating_basis parses its text
 * through the outer one.
 */
#include "rating_basis.hpp"

#include "json_record.hpp"

namespace quorvel {

namespace {

constexpr FieldDesc<RatingReference> kReferenceFields[] = {field<&RatingReference::feature_set>("feature_set"),
                                                           field<&RatingReference::coord>("coord")};
constexpr RecordDesc<RatingReference> kReference{"struct RatingReference", "struct RatingReference with 2 elements",
                                                 kReferenceFields};

}  // namespace

// RatingBasis holds a list of these, so this specialization must be declared before code that
// would instantiate the codec for them.
template <>
struct JsonCodec<RatingReference> : RecordCodec<RatingReference, kReference> {};

namespace {

constexpr FieldDesc<RatingBasis> kBasisFields[] = {field<&RatingBasis::reference>("reference")};
constexpr RecordDesc<RatingBasis> kBasis{"struct RatingBasis", "struct RatingBasis with 1 element", kBasisFields};

}  // namespace

template <>
struct JsonCodec<RatingBasis> : RecordCodec<RatingBasis, kBasis> {};

Result<RatingBasis> read_rating_basis(std::string_view text) { return from_json_text<RatingBasis>(text); }

}  // namespace quorvel
