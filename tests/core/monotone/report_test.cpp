/*
 * Pins the exact JSON text that monotone_report_json gives for a MonotoneReport. One report is
 * compared whole, then extended with a second feature and searched for the new part, and finally a
 * default-constructed report shows the empty form. Any change to field order, spacing or number
 * format fails here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/monotone/report.hpp"

namespace monotone_report_test {

using namespace quorvel;

TEST(MonotoneReportJson, CompactTextInFieldOrder) {
    FeatureReport f;
    f.feature = 2;
    f.sign = 1;
    f.tables = {{2}, {2, 5}};
    f.certificate = "exact";
    f.worst_step_before = -0.25;
    f.worst_step_after = 0.0;
    f.main_change = 0.5;
    f.clipped = {{2, 5}};
    f.clip_change = 0.75;
    MonotoneReport r;
    r.features = {f};
    r.certified = false;
    r.deviance_before = 0.5;
    r.deviance_after = 0.625;
    EXPECT_EQ(*monotone_report_json(r),
              R"({"features":[{"feature":2,"sign":1,"tables":[[2],[2,5]],"certificate":"exact",)"
              R"("worst_step_before":-0.25,"worst_step_after":0.0,"main_change":0.5,"clipped":[[2,5]],)"
              R"("clip_change":0.75}],"certified":false,"deviance_before":0.5,"deviance_after":0.625})");

    FeatureReport g;
    g.feature = 7;
    g.sign = -1;
    g.certificate = "bound";
    // A tiny magnitude must come out in exponent form, while worst_step_after, left unset, must
    // still be written as 0.0.
    g.worst_step_before = 1e-12;
    // JSON has no NaN literal, so this value is expected as null.
    g.main_change = std::nan("");
    r.features.push_back(g);
    r.certified = true;
    r.deviance_after = std::nan("");
    const std::string text = *monotone_report_json(r);
    // The first feature still precedes this one in the text, so a substring is searched rather
    // than the whole compared.
    EXPECT_NE(text.find(R"({"feature":7,"sign":-1,"tables":[],"certificate":"bound","worst_step_before":1e-12,)"
                        R"("worst_step_after":0.0,"main_change":null,"clipped":[],"clip_change":0.0}],"certified":true,)"
                        R"("deviance_before":0.5,"deviance_after":null})"),
              std::string::npos)
        << text;
    EXPECT_EQ(*monotone_report_json(MonotoneReport{}),
              R"({"features":[],"certified":false,"deviance_before":0.0,"deviance_after":0.0})");
}

}  // namespace monotone_report_test
