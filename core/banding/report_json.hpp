// JSON forms of the banding report: compact text, keys in declaration order.
#pragma once

#include <span>
#include <string>

#include "records.hpp"

namespace quorvel {

std::string banding_report_json(const BandingReport& r);
// A JSON array of reports, one per class.
std::string banding_reports_json(std::span<const BandingReport> reports);

}  // namespace quorvel
