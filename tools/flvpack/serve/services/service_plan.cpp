/*
 * Turns the recording and push options into a plan for each stream name. The constructor parses
 * the push URLs once into lists keyed by name; For only matches and looks up, changing nothing, so
 * one planner can answer for many streams.
 */
#include "serve/services/service_plan.h"

#include <fnmatch.h>

namespace flvtool {

ServicePlanner::ServicePlanner(bool recording, std::vector<std::string> patterns,
                               const std::vector<std::pair<std::string, std::string>>& pushes,
                               bool insecure)
    : recording_(recording), patterns_(std::move(patterns)) {
    for (const auto& [name, url] : pushes) {
        RtmpTarget target;
        std::string ignored;
        if (!ParseRtmpUrl(url, target, ignored)) continue;
        target.insecure = insecure;
        pushes_[name].push_back(target);
    }
}

ServicePlan ServicePlanner::For(const std::string& stream) const {
    ServicePlan plan;
    if (recording_) {
        plan.record = patterns_.empty();
        for (const std::string& pattern : patterns_) {
            plan.record =
                plan.record || fnmatch(pattern.c_str(), stream.c_str(), FNM_PATHNAME) == 0;
        }
    }
    const auto pushes = pushes_.find(stream);
    if (pushes != pushes_.end()) plan.pushes = pushes->second;
    return plan;
}

}  // namespace flvtool
