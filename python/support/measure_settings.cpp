/*
 * Normalises the measure name, matches it against fixed spellings and hands on only the parameter
 * that measure uses; an unmatched name is a config error.
 */
#include "python/support/measure_settings.hpp"

#include "python/support/parsers.hpp"

namespace qpy {

quorvel::Result<quorvel::RefMeasure> parse_ref_measure(const MeasureSettings& s) {
    using quorvel::RefMeasure;
    const std::string t = s.ref_measure ? lower(dash(*s.ref_measure)) : std::string("product_marginals");
    if (t == "product" || t == "product_marginals") return RefMeasure::product_marginals(s.laplace);
    if (t == "uniform") return RefMeasure::uniform();
    if (t == "joint") return RefMeasure::joint();
    if (t == "exposure" || t == "exposure_marginals") return RefMeasure::exposure_marginals(s.measure_floor);
    // Shows the normalised name, which may differ from the caller's spelling.
    return quorvel::err_config("unknown reference measure `{}`", t);
}

}  // namespace qpy
