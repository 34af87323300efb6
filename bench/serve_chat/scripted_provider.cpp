// A chat-completions provider on 127.0.0.1 that plays a JSON script, for the benchmarks and
// node-driven checks of `quarn serve`. Prints its base URL ("http://127.0.0.1:PORT/v1") on
// one line, then serves until standard input closes.
//
// Script: {"models": {"<model id>": {"deltas": ["text", ...], "repeat": N, "delayMs": D}}}
// A request for a model answers its deltas (repeated N times, D ms apart) as text chunks,
// then "stop", a usage frame and [DONE]; an unknown model gets the first entry.
//
// With "responses": [step, ...] it also answers background Responses (create, poll, cancel)
// as testsupport/responses_script.hpp describes; "models" may then be left out.
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "internal/util/json.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/responses_script.hpp"

using namespace quarn;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: serve_chat_provider <script.json>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto script = ParseJSON(text.str());
  const bool has_responses =
      script && script->contains("responses") && (*script)["responses"].is_array();
  if (!script ||
      (!has_responses && (!script->contains("models") || !(*script)["models"].is_object() ||
                          (*script)["models"].empty()))) {
    std::cerr << "serve_chat_provider: the script needs a non-empty \"models\" object\n";
    return 2;
  }
  ordered_json models = script->value("models", ordered_json::object());
  if (models.empty()) models["default"] = {{"deltas", {"ok"}}};
  testsupport::HttpTestServer server;
  std::unique_ptr<testsupport::ResponsesScript> responses;
  if (has_responses) {
    std::vector<ordered_json> steps((*script)["responses"].begin(), (*script)["responses"].end());
    responses = std::make_unique<testsupport::ResponsesScript>(server, std::move(steps));
  }
  auto answer = [models](const testsupport::RecordedRequest& r, testsupport::ResponseWriter& w) {
    std::string model;
    if (auto body = ParseJSON(r.body); body && body->is_object()) model = body->value("model", "");
    const ordered_json& entry = models.contains(model) ? models[model] : models.begin().value();
    int64_t repeat = entry.value("repeat", 1);
    auto delay = std::chrono::milliseconds(entry.value("delayMs", 0));
    if (!w.WriteHead(200, {{"Content-Type", "text/event-stream"}})) return;
    for (int64_t i = 0; i < repeat; ++i) {
      for (const auto& d : entry.value("deltas", ordered_json::array())) {
        if (!w.Write(testsupport::TextChunk(d.get<std::string>()))) return;
        if (delay.count() > 0 && !w.Sleep(delay)) return;
      }
    }
    w.Write(testsupport::Finish("stop") + testsupport::kUsage + testsupport::kDoneFrame);
  };
  server.On("POST", "/v1/chat/completions", answer);
  server.On("POST", "/chat/completions", answer);
  std::cout << server.url("/v1") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
