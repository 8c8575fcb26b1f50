// Start-up steps owned by the desktop's core modules. Kept out of the Qt
// files: Qt's `emit` keyword clashes with names in those headers.
#pragma once

#include <functional>
#include <string>

namespace brolt {

void run_usage_db_upkeep();
// Opens the download store and starts the hand-off listener; `sink` posts an
// event to every page.
void start_download_store(std::function<void(const std::string& event, const std::string& payload_json)> sink);

// Launches the service program with --standalone when no service process runs.
void start_service_if_stopped();

}  // namespace brolt
