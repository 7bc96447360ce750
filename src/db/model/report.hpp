#pragma once
#include "db/model/field.hpp"

namespace wren::model {

struct Report {
    static constexpr std::string_view kCollection = "report";

    ObjectId Id;
    std::string ProjectName;
    std::string CompanyName;
    std::string Type;
    double Amount = 0;  // 0 is not stored, so an update cannot set it to 0
    OptionalInt Stage;
    OptionalInt Status;
    std::string Reason;
    Time CreateTime;
    Time UpdateTime;
};

// The fields in columns, three to a row.
// clang-format off
inline constexpr Field<Report> kReportFields[] = {
    {"_id", &Report::Id},         {"projectName", &Report::ProjectName}, {"companyName", &Report::CompanyName},
    {"type", &Report::Type},      {"amount", &Report::Amount},           {"stage", &Report::Stage},
    {"status", &Report::Status},  {"reason", &Report::Reason},           {"createTime", &Report::CreateTime},
    {"updateTime", &Report::UpdateTime},
};
// clang-format on
constexpr std::span<const Field<Report>> FieldsOf(const Report&) { return kReportFields; }

}  // namespace wren::model
