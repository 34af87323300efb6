#include "internal/tui/term/program.hpp"

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "internal/tui/term/input.hpp"
#include "internal/tui/term/renderer.hpp"
#include "internal/tui/term/style.hpp"
#include "internal/tui/term/terminal.hpp"
#include "internal/tui/term/timer_wheel.hpp"

namespace quarn::tui::term {
namespace {

constexpr std::size_t kTrimAfterBytes = 1 << 20;

}  // namespace

struct Program::PrintRequest {
  std::string text;
  std::shared_ptr<bool> taken;  // guarded by the program's mu_
};

// Threads for commands: one more whenever a task arrives and every thread is busy, so a
// command that blocks for long never holds up the others. Threads are kept until the pool is
// destroyed, which joins them.
class Program::Pool {
 public:
  ~Pool() {
    Close();
    for (auto& w : workers_) w.join();
  }

  void Submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_) {
      workers_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }

  /// Refuses new tasks; those already submitted still run.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  void Work() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
        --idle_;
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::size_t idle_ = 0;                     // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  std::vector<std::thread> workers_;         // guarded by mu_; joined by the destructor
};

Program::Program(Model& model, ProgramOptions options)
    : model_(model), options_(options), pool_(std::make_unique<Pool>()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  done_ = ctx;
  cancel_done_ = cancel;
}

Program::~Program() {
  End();
  pool_.reset();
}

void Program::Send(Msg msg) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    queue_.push_back(std::move(msg));
  }
  cv_.notify_one();
}

void Program::PushFront(Msg msg) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    queue_.push_front(std::move(msg));
  }
  cv_.notify_one();
}

void Program::Println(std::string text) {
  auto taken = std::make_shared<bool>(false);
  std::unique_lock lock(mu_);
  if (ended_) return;
  queue_.push_back(PrintRequest{std::move(text), taken});
  cv_.notify_one();
  taken_cv_.wait(lock, [&] { return *taken || ended_; });
}

void Program::Quit() { Send(QuitMsg{}); }

bool Program::Finished() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void Program::End() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
  }
  cv_.notify_all();
  taken_cv_.notify_all();
  cancel_done_();
  pool_->Close();
}

bool Program::Pop(Msg& out, std::chrono::steady_clock::time_point until, bool wait_forever) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !queue_.empty(); };
  if (wait_forever) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_until(lock, until, ready)) {
    return false;
  }
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void Program::Exec(const Cmd& cmd) {
  if (!cmd) return;
  switch (cmd.kind()) {
    case Cmd::Kind::kFunc:
      pool_->Submit([this, fn = cmd.fn()] {
        Msg msg = fn();
        if (msg.has_value()) Send(std::move(msg));
      });
      return;
    case Cmd::Kind::kBatch:
      for (const Cmd& c : cmd.batch()) Exec(c);
      return;
    case Cmd::Kind::kTick:
      wheel_->Add(cmd.tick_after(), [this, fn = cmd.tick_fn()](TimePoint at) {
        Msg msg = fn(at);
        if (msg.has_value()) Send(std::move(msg));
      });
      return;
    case Cmd::Kind::kQuit:
      quit_ = true;
      return;
  }
}

void Program::ReadInput(std::stop_token stop, const Terminal& terminal) {
  InputDecoder decoder;
  bool input_open = terminal.input_fd() >= 0;
  char buf[4096];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{terminal.notify_fd(), POLLIN, 0}, {terminal.input_fd(), POLLIN, 0}};
    const nfds_t count = input_open ? 2 : 1;
    const int timeout = decoder.Pending() ? static_cast<int>(options_.escape_timeout.count()) : -1;
    const int ready = poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) {
      for (auto& msg : decoder.Flush()) Send(std::move(msg));
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      char notes[64];
      const ssize_t n = read(terminal.notify_fd(), notes, sizeof notes);
      for (ssize_t i = 0; i < n; ++i) {
        if (notes[i] == 'W') {
          if (auto size = terminal.Size()) Send(*size);
        } else if (notes[i] == 'T') {
          PushFront(KilledMsg{});
        }
      }
    }
    if (input_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = read(terminal.input_fd(), buf, sizeof buf);
      if (n > 0) {
        for (auto& msg : decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
          Send(std::move(msg));
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_open = false;  // end of input: keys stop, signals still count
      }
    }
  }
}

Status Program::Run() {
  {
    std::lock_guard lock(mu_);
    if (ran_) return Fail("program: Run called twice");
    ran_ = true;
  }
  Terminal::Options topts;
  topts.input_fd = options_.input_fd;
  topts.output_fd = options_.output_fd;
  topts.input_tty = options_.input_tty;
  topts.report_focus = options_.report_focus;
  topts.catch_signals = options_.catch_signals;
  auto opened = Terminal::Open(topts);
  if (!opened) {
    End();
    return Fail(Wrap(opened.error(), "start terminal program"));
  }
  Terminal& terminal = **opened;
  if (options_.detect_color) SetColorProfile(DetectColorProfile(options_.output_fd));

  Renderer renderer([&terminal](std::string_view bytes) { terminal.Write(bytes); });
  wheel_ = std::make_unique<TimerWheel>();
  const std::optional<WindowSizeMsg> size = terminal.Size();
  if (size) {
    renderer.Resize(size->width, size->height);
    PushFront(*size);
  }
  std::jthread input([this, &terminal](std::stop_token stop) { ReadInput(stop, terminal); });

  // Everything below the loop also runs when Update throws.
  struct Cleanup {
    Program* self;
    std::jthread& input;
    Terminal& terminal;
    ~Cleanup() {
      self->End();
      input.request_stop();
      terminal.Notify('S');
      if (input.joinable()) input.join();
      self->wheel_->Stop();
      terminal.Restore();
    }
  } cleanup{this, input, terminal};

  using Clock = std::chrono::steady_clock;
  Clock::time_point last_draw;
  auto draw = [&] {
    // The terminal may have been resized while the resize's message waits in the queue: a
    // frame drawn at the old width would wrap, and the terminal scroll part of it into its
    // scrollback. The renderer takes the new size at once and cuts the frame to it.
    if (const std::optional<WindowSizeMsg> now = terminal.Size()) {
      renderer.Resize(now->width, now->height);
    }
    const std::size_t before = renderer.BytesWritten();
    const std::string view = model_.View();
    renderer.Render(view, model_.FullScreen());
    last_draw = Clock::now();
    // A frame that carried a long history leaves its freed buffers in the heap; the
    // allocator keeps them resident unless asked to hand them back.
    if (renderer.BytesWritten() - before >= kTrimAfterBytes) malloc_trim(0);
  };

  Status status = Ok();
  Exec(model_.Init());
  // With the size known, the first frame waits for the model to have it: a frame drawn
  // before would only be replaced.
  bool dirty = size.has_value();
  if (!dirty) draw();
  while (!quit_) {
    Msg msg;
    if (dirty) {
      if (!Pop(msg, last_draw + options_.frame_interval, false)) {
        draw();
        dirty = false;
        continue;
      }
    } else {
      Pop(msg, {}, true);
    }

    if (MsgAs<KilledMsg>(msg)) {
      status = Fail(kProgramKilled);
      break;
    }
    if (MsgAs<QuitMsg>(msg)) break;
    if (const auto* batch = MsgAs<BatchMsg>(msg)) {
      for (const Cmd& c : batch->cmds) Exec(c);
      continue;
    }
    if (const auto* print = MsgAs<PrintRequest>(msg)) {
      renderer.Print(print->text);
      const std::shared_ptr<bool> taken = print->taken;
      // The renderer has its own copy: a long history's text goes before the frame's trim.
      msg.reset();
      {
        std::lock_guard lock(mu_);
        *taken = true;
      }
      taken_cv_.notify_all();
    } else {
      if (const auto* size = MsgAs<WindowSizeMsg>(msg)) renderer.Resize(size->width, size->height);
      Exec(model_.Update(msg));
    }
    dirty = true;
    bool idle;
    {
      std::lock_guard lock(mu_);
      idle = queue_.empty();
    }
    if (idle || Clock::now() - last_draw >= options_.frame_interval) {
      draw();
      dirty = false;
    }
  }

  // Lines already handed to Println still reach the scrollback.
  std::deque<Msg> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(queue_);
  }
  End();
  for (const Msg& m : rest) {
    if (const auto* print = MsgAs<PrintRequest>(m)) renderer.Print(print->text);
  }
  draw();
  renderer.Finish();
  return status;
}

}  // namespace quarn::tui::term
