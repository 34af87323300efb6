/*
 * Runs a whole Program against pipes instead of a terminal and checks what reaches the model and
 * what is written out. A Recorder supplies the model's behaviour and keeps each message it is
 * given; a PipeProgram calls Run on one thread while another collects the output. A test sets up
 * the model, calls Start, types or sends, and calls Wait before it reads the complete output. The
 * model must be declared before the PipeProgram, since the program holds a reference to it.
 */
#include "internal/tui/term/program.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "internal/tui/term/key.hpp"
#include "internal/util/channel.hpp"

namespace quarn::tui::term {
namespace {

using namespace std::chrono_literals;

// A model whose behaviour each test sets; it records every message it sees.
class Recorder : public Model {
 public:
  std::function<Cmd()> on_init = [] { return Cmd(); };
  std::function<Cmd(const Msg&)> on_update = [](const Msg&) { return Cmd(); };
  // Read on the update thread without a lock, as are the two callbacks above, so tests set them
  // before Start.
  std::string view = "view";

  Cmd Init() override { return on_init(); }
  Cmd Update(const Msg& msg) override {
    {
      // The lock guards against Seen on the test's thread and is released before on_update, so a
      // callback may itself call Seen.
      std::lock_guard lock(mu_);
      seen_.push_back(msg);
    }
    return on_update(msg);
  }
  std::string View() override { return view; }

  std::vector<Msg> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Msg> seen_;
};

// A program on pipes: keys written to `Type`, output collected by a reader thread.
class PipeProgram {
 public:
  explicit PipeProgram(Recorder& model) {
    EXPECT_EQ(pipe(in_), 0);
    EXPECT_EQ(pipe(out_), 0);
    ProgramOptions options;
    options.input_fd = in_[0];
    options.output_fd = out_[1];
    options.catch_signals = false;
    // The colour profile is process-wide; leaving it alone keeps one test from affecting another.
    options.detect_color = false;
    program_ = std::make_unique<Program>(model, options);
    // Draining all the while keeps the program from blocking on a full pipe. The loop ends when
    // the write end is closed and read returns 0.
    reader_ = std::jthread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(out_[0], buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // The order matters: Run must be over before the program goes, and resetting the program joins
  // its commands. Only then are the descriptors closed. Nothing here asks Run to stop, so the test
  // must have arranged the quit.
  ~PipeProgram() {
    if (runner_.joinable()) runner_.join();
    program_.reset();
    close(in_[1]);
    close(in_[0]);
    CloseOutput();
    close(out_[0]);
  }

  Program& program() { return *program_; }
  void Start() {
    runner_ = std::jthread([this] { status_ = program_->Run(); });
  }
  // Waits for Run to return, then for the reader to have taken all of the output.
  Status Wait() {
    // The join also makes status_ readable without a lock, as the runner wrote it before it ended.
    // Call Wait once, after Start.
    runner_.join();
    CloseOutput();
    return status_;
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(write(in_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  void CloseOutput() {
    // Both Wait and the destructor come through here; -1 keeps the second call from closing a
    // descriptor number that may have been reused. Closing must precede the join, or the reader
    // would wait for input forever.
    if (out_[1] >= 0) close(out_[1]);
    out_[1] = -1;
    if (reader_.joinable()) reader_.join();
  }

  int in_[2]{-1, -1};
  int out_[2]{-1, -1};
  std::unique_ptr<Program> program_;
  std::jthread runner_;
  std::jthread reader_;
  Status status_;
  std::mutex mu_;
  std::string output_;
};

// Other messages give an empty name, so an unexpected one still shows up in a list of names.
std::string KeyName(const Msg& m) {
  const Key* k = MsgAs<Key>(m);
  return k ? k->String() : "";
}

TEST(ProgramTest, KeysReachUpdateInOrderAndQuitRestores) {
  Recorder model;
  model.on_update = [](const Msg& m) { return KeyName(m) == "q" ? Quit() : Cmd(); };
  PipeProgram p(model);
  p.Start();
  p.Type("ab\x1b[A\r\nq");
  ASSERT_TRUE(p.Wait());
  std::vector<std::string> names;
  for (const auto& m : model.Seen()) names.push_back(KeyName(m));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "up", "enter", "ctrl+j", "q"}));
  const std::string out = p.Output();
  // The output begins by hiding the cursor and turning bracketed paste on; it must end by showing
  // the cursor again.
  EXPECT_TRUE(out.starts_with("\x1b[?25l\x1b[?2004h")) << testing::PrintToString(out);
  EXPECT_NE(out.find("view"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\x1b[?25h")) << testing::PrintToString(out);
  EXPECT_TRUE(p.program().Finished());
  EXPECT_TRUE(p.program().Done().IsDone());
}

TEST(ProgramTest, BlockingCommandsDoNotHoldUpEachOther) {
  // Every command waits until all of them have started: only a pool that grows with the
  // number of waiting commands gets through.
  constexpr int kCommands = 24;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  Recorder model;
  model.on_init = [&] {
    std::vector<Cmd> cmds;
    for (int i = 0; i < kCommands; ++i) {
      // i is captured by value because the loop has moved on by the time the command runs.
      cmds.push_back([&, i]() -> Msg {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        // The limit turns a stuck pool into a -1 rather than a hang; -1 still counts as done, so
        // the program quits and the check below reports it.
        if (!cv.wait_for(lock, 5s, [&] { return started == kCommands; })) return Msg(-1);
        return Msg(i);
      });
    }
    return Batch(std::move(cmds));
  };
  int done = 0;
  model.on_update = [&](const Msg& m) {
    if (MsgAs<int>(m)) ++done;
    return done == kCommands ? Quit() : Cmd();
  };
  PipeProgram p(model);
  p.Start();
  ASSERT_TRUE(p.Wait());
  for (const auto& m : model.Seen()) {
    ASSERT_NE(MsgAs<int>(m), nullptr);
    EXPECT_GE(std::any_cast<int>(m), 0) << "a command waited in vain";
  }
}

TEST(ProgramTest, TicksDeliverTheirFiringTime) {
  Recorder model;
  const auto start = std::chrono::steady_clock::now();
  model.on_init = [] {
    // The longer tick is listed first, so arrival in order 1, 2 shows that the delay decides and
    // not the order of creation.
    return Batch({Tick(30ms, [](TimePoint at) { return Msg(std::make_pair(2, at)); }),
                  Tick(10ms, [](TimePoint at) { return Msg(std::make_pair(1, at)); })});
  };
  int ticks = 0;
  model.on_update = [&](const Msg&) { return ++ticks == 2 ? Quit() : Cmd(); };
  PipeProgram p(model);
  p.Start();
  ASSERT_TRUE(p.Wait());
  auto seen = model.Seen();
  ASSERT_EQ(seen.size(), 2u);
  auto first = std::any_cast<std::pair<int, TimePoint>>(seen[0]);
  auto second = std::any_cast<std::pair<int, TimePoint>>(seen[1]);
  EXPECT_EQ(first.first, 1);
  EXPECT_EQ(second.first, 2);
  // Only lower bounds are checked, as a busy machine may fire a tick late.
  EXPECT_GE(first.second - start, 10ms);
  EXPECT_GE(second.second - start, 30ms);
}

TEST(ProgramTest, MessagesFromOtherThreadsAndAfterTheEnd) {
  Recorder model;
  model.on_update = [](const Msg& m) {
    const auto* s = MsgAs<std::string>(m);
    if (s && *s == "stop") return Quit();
    if (s && *s == "batch") {
      // A command may itself yield a batch: both of its commands run.
      return Cmd([] {
        // The trailing () runs the batch command on the spot, so the function returns a message
        // that carries the batch. Run passes its commands to Exec without showing that message to
        // Update.
        return Batch({[] { return Msg(std::string("from batch 1")); },
                      [] { return Msg(std::string("from batch 2")); }})();
      });
    }
    return Cmd();
  };
  PipeProgram p(model);
  p.Start();
  p.program().Send(std::string("batch"));
  while (model.Seen().size() < 3) std::this_thread::sleep_for(1ms);
  // By now the model has seen three messages: "batch" and its two results. Sent earlier, "stop"
  // could end the loop before the results came.
  p.program().Send(std::string("stop"));
  ASSERT_TRUE(p.Wait());
  const std::size_t count = model.Seen().size();
  p.program().Send(std::string("late"));  // dropped
  p.program().Println("late line");       // returns at once
  EXPECT_EQ(model.Seen().size(), count);
  EXPECT_EQ(p.Output().find("late line"), std::string::npos);
  EXPECT_FALSE(p.program().Run());  // a program runs once
}

TEST(ProgramTest, PrintlnReturnsOnceTheLoopTookTheLine) {
  Recorder model;
  model.view = "LIVE";
  PipeProgram p(model);
  p.Start();
  std::thread printer([&] {
    p.program().Println("above 1");
    p.program().Println("above 2\nabove 3");
    // Each Println has returned by now, so both texts were taken before the quit is queued.
    p.program().Quit();
  });
  printer.join();
  ASSERT_TRUE(p.Wait());
  const std::string out = p.Output();
  const auto a1 = out.find("above 1"), a2 = out.find("above 2"), a3 = out.find("above 3");
  ASSERT_NE(a1, std::string::npos);
  ASSERT_NE(a3, std::string::npos);
  EXPECT_LT(a1, a2);
  EXPECT_LT(a2, a3);
  // Searching from the last printed line ignores frames drawn before it.
  EXPECT_NE(out.find("LIVE", a3), std::string::npos) << "the live area is drawn below";
}

TEST(ProgramTest, CommandsStillRunningAreJoinedByTheDestructor) {
  std::atomic<bool> finished{false};
  auto gate = MakeChannel<int>(1);
  {
    Recorder model;
    model.on_init = [&] {
      return Batch({[&]() -> Msg {
                      gate->Recv();  // blocks past the end of Run
                      finished = true;
                      return Msg(1);
                    },
                    Quit()});
    };
    PipeProgram p(model);
    p.Start();
    // Run returns while the command is still blocked in Recv; only the destructor waits for it.
    ASSERT_TRUE(p.Wait());
    EXPECT_FALSE(finished);
    // This must come before the scope ends, because p's destructor joins the command's thread and
    // would otherwise never return.
    gate->Close();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace quarn::tui::term
