// Test-only: a host that records what the management methods answer, over a private
// configuration folder.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/acp/manage/manage.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage::testing {

/// Records responses; the settings of its catalogue snapshot are set by the test.
class RecordingHost : public Host {
 public:
  CatalogSnapshot catalogSnapshot() override { return {settings, "loop"}; }
  void refreshProviderCatalog() override { ++refreshes; }
  void applyACPArtifactSetting(bool) override {}
  Status withSessionMutationLease(std::string_view, const std::function<Status()>& fn) override {
    return fn();
  }
  Status notifyAvailableCommandsFor(std::string_view, const skills::Manager*) override {
    return Ok();
  }
  Result<std::pair<std::string, std::vector<std::string>>> resolveWorkspace(
      const ordered_json*, const ordered_json*, std::string_view cwd,
      const std::vector<std::string>*) override {
    return std::pair<std::string, std::vector<std::string>>{std::string(cwd), {}};
  }
  Status writeResponse(std::string_view raw_id, const ordered_json& result,
                       const std::optional<rpc::RPCError>& err) override {
    std::lock_guard lock(mu);
    if (TrimASCIISpace(raw_id).empty()) return Ok();
    ordered_json line = {{"id", std::string(raw_id)}};
    if (err) {
      line["error"] = rpc::ToJSON(*err);
    } else {
      line["result"] = result;
    }
    lines.push_back(std::move(line));
    return Ok();
  }
  Status writeMessage(const ordered_json& message) override {
    std::lock_guard lock(mu);
    lines.push_back(message);
    return Ok();
  }
  std::string manageWorkDir() override { return "/"; }

  // skills, MCP servers and cron jobs
  void SetDisabledSkills(const std::vector<std::string>& names) override {
    std::lock_guard lock(mu);
    disabledSkills = names;
  }
  std::string activeSessionWorkDir(std::string_view session_id) override {
    auto it = sessionWorkDirs.find(std::string(session_id));
    return it == sessionWorkDirs.end() ? std::string() : it->second;
  }
  Result<ManageCron> ensureManageCron() override {
    if (cron) return cron();
    return Fail("ACP cron runtime prerequisites are unavailable");
  }

  std::shared_ptr<const config::Settings> settings;
  int refreshes = 0;
  std::optional<std::vector<std::string>> disabledSkills;
  std::map<std::string, std::string> sessionWorkDirs;
  std::function<Result<ManageCron>()> cron;
  std::mutex mu;
  std::vector<ordered_json> lines;
};

class ManageTest : public config::testing::ConfigTest {
 protected:
  /// Sends one request with id 1 and returns its answer (a "result" or an "error" member).
  ordered_json Call(std::string method, std::string params) {
    const std::string line =
        WriteJSON(ordered_json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}});
    std::string text = line.substr(0, line.size() - 1);
    if (!params.empty()) text += ",\"params\":" + params;
    text += "}";
    auto req = rpc::decodeRequest(rpc::Line::Copy(text));
    EXPECT_TRUE(req) << text;
    const std::size_t before = host_.lines.size();
    HandleManageRequest(host_, *req);
    EXPECT_EQ(host_.lines.size(), before + 1)
        << method << " answered " << host_.lines.size() - before << " times";
    return host_.lines.empty() ? ordered_json() : host_.lines.back();
  }
  static std::string Code(const ordered_json& answer) {
    return answer["error"]["data"].value("code", "");
  }
  static std::string Message(const ordered_json& answer) {
    return answer["error"].value("message", "");
  }
  void WriteGlobal(std::string_view text) { Write(global_file(), text); }

  RecordingHost host_;
};

}  // namespace quarn::acp::manage::testing
