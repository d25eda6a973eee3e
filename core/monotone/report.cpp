#include "report.hpp"

#include <string_view>

#include "../serialize/json.hpp"
#include "../util/alloc.hpp"

namespace quorvel {

namespace {

void put_key(std::string& out, std::string_view key) {
    append_json_string(out, key);
    out.push_back(':');
}

void put_supports(std::string& out, std::string_view key, const std::vector<std::vector<std::uint32_t>>& list) {
    put_key(out, key);
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.push_back('[');
        for (std::size_t k = 0; k < list[i].size(); ++k) {
            if (k > 0) out.push_back(',');
            out += format("{}", list[i][k]);
        }
        out.push_back(']');
    }
    out.push_back(']');
}

void put_number(std::string& out, std::string_view key, double v) {
    put_key(out, key);
    append_json_float(out, v);
}

void put_feature(std::string& out, const FeatureReport& f) {
    out.push_back('{');
    put_key(out, "feature");
    out += format("{}", f.feature);
    out.push_back(',');
    put_key(out, "sign");
    out += format("{}", static_cast<int>(f.sign));
    out.push_back(',');
    put_supports(out, "tables", f.tables);
    out.push_back(',');
    put_key(out, "certificate");
    append_json_string(out, f.certificate);
    out.push_back(',');
    put_number(out, "worst_step_before", f.worst_step_before);
    out.push_back(',');
    put_number(out, "worst_step_after", f.worst_step_after);
    out.push_back(',');
    put_number(out, "main_change", f.main_change);
    out.push_back(',');
    put_supports(out, "clipped", f.clipped);
    out.push_back(',');
    put_number(out, "clip_change", f.clip_change);
    out.push_back('}');
}

}  // namespace

Result<std::string> monotone_report_json(const MonotoneReport& report) {
    auto text = catch_allocation("monotone report", [&]() -> Result<std::string> {
        std::string out;
        out += "{";
        put_key(out, "features");
        out.push_back('[');
        for (std::size_t i = 0; i < report.features.size(); ++i) {
            if (i > 0) out.push_back(',');
            put_feature(out, report.features[i]);
        }
        out += "],";
        put_key(out, "certified");
        out += report.certified ? "true" : "false";
        out.push_back('}');
        return out;
    });
    if (!text) return err_serialization("could not serialize monotone report: {}", text.error().render());
    return text;
}

}  // namespace quorvel
