// A small program on the terminal framework for the pseudo-terminal tests.
//
//   term_demo ROWS   shows ROWS numbered rows and a status line naming the window size and
//                    the last key; "+" and "-" add and remove a row, "p" prints a line above
//                    the live area, "q" quits. Exits 3 when a signal ended it.
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/tui/term/program.hpp"
#include "internal/tui/term/style.hpp"
#include "internal/util/channel.hpp"

namespace term = quarn::tui::term;

namespace {

class Demo : public term::Model {
 public:
  explicit Demo(int rows) : rows_(rows) {}
  ~Demo() { StopPrinter(); }
  void StopPrinter() {
    prints_->Close();
    if (printer_.joinable()) printer_.join();
  }

  // Lines to print leave in order through one thread, as the terminal UI's print loop does.
  void Attach(term::Program* program) {
    printer_ = std::thread([this, program] {
      while (auto line = prints_->Recv()) program->Println(*line);
    });
  }

  term::Cmd Init() override { return nullptr; }

  term::Cmd Update(const term::Msg& msg) override {
    if (const auto* size = term::MsgAs<term::WindowSizeMsg>(msg)) {
      width_ = size->width;
      height_ = size->height;
      return nullptr;
    }
    const auto* key = term::MsgAs<term::Key>(msg);
    if (key == nullptr) return nullptr;
    last_ = key->String();
    if (key->paste) last_ = "paste:" + std::to_string(key->runes.size());
    if (last_ == "q") return term::Quit();
    if (last_ == "+") ++rows_;
    if (last_ == "-" && rows_ > 0) --rows_;
    if (last_ == "p") prints_->Send("printed " + std::to_string(++printed_));
    return nullptr;
  }

  std::string View() override {
    std::string out;
    for (int i = 1; i <= rows_; ++i) {
      out += "row " + std::to_string(i) + "/" + std::to_string(rows_) + " ";
      out += std::string(20, '.');
      out += '\n';
    }
    out += term::Style().Bold().Render("size " + std::to_string(width_) + "x" +
                                       std::to_string(height_) + " key " + last_);
    return out;
  }

 private:
  std::shared_ptr<quarn::Channel<std::string>> prints_ = quarn::MakeChannel<std::string>(64);
  std::thread printer_;
  int rows_;
  int width_ = 0;
  int height_ = 0;
  int printed_ = 0;
  std::string last_ = "none";
};

}  // namespace

int main(int argc, char** argv) {
  Demo demo(argc > 1 ? std::atoi(argv[1]) : 3);
  term::Program program(demo);
  demo.Attach(&program);
  auto status = program.Run();
  demo.StopPrinter();  // before the program goes away
  if (!status) return quarn::IsError(status.error(), term::kProgramKilled) ? 3 : 1;
  return 0;
}
