// Loopback stand-ins for the two skill markets and the SkillHub storage host, answering in
// the markets' JSON forms and serving real zip archives. The APIs listen as "127.0.0.1", the
// storage host as "localhost", so that the two count as different hosts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/http_server.hpp"

namespace quarn::testsupport {

struct FakeSkill {
  std::string slug;
  /// SkillHub: the owner name shown; ClawHub: the owner handle (slugs repeat across owners).
  std::string owner = "alice";
  std::string version = "1.0.0";
  /// The zip archive served for `version`.
  std::string archive;
  std::int64_t downloads = 0;
  bool suspicious = false;
  /// Listed by the file endpoint with their sha256 (path, content); none: the endpoint
  /// answers 500.
  std::vector<std::pair<std::string, std::string>> files;
};

/// The query of a recorded request as key to (unescaped) value.
std::map<std::string, std::string> ParseQuery(const std::string& query);

class FakeMarkets {
 public:
  FakeMarkets();

  std::string hub_url() const { return hub.url(); }
  std::string claw_url() const { return claw.url(); }
  std::string storage_url() const;

  /// Serves the skill's detail, files, API download, storage archive and search entry.
  void AddHubSkill(const FakeSkill& skill);
  /// The same on ClawHub; a slug held by two owners answers 409 until "owner" is given.
  void AddClawSkill(const FakeSkill& skill);
  /// The SkillHub API refuses downloads with 404 (the storage host still serves them).
  void FailHubApiDownloads(bool fail);

  HttpTestServer hub;
  HttpTestServer claw;
  HttpTestServer storage;

 private:
  void RouteHubSkill(const std::string& slug);
  void RouteClawSkill(const std::string& slug);

  std::mutex mu_;
  std::map<std::string, FakeSkill> hub_skills_;                // by slug; guarded by mu_
  std::map<std::string, std::vector<FakeSkill>> claw_skills_;  // by slug; guarded by mu_
  bool hub_api_download_fails_ = false;                        // guarded by mu_
};

}  // namespace quarn::testsupport
