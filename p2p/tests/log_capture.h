// Everything the program's log (log/log.h) writes while a LogCapture lives, from any thread.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace veltrock::p2p::test {

// Replaces the program's log set-up with one in-memory sink at Trace level. Destruction resets
// logging and does not bring earlier settings back, so captures should not overlap.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        reset_logging();
        LogSettings settings;
        settings.level = LogLevel::Trace;
        settings.sinks = {sink_};
        init_logging(std::move(settings));
    }
    ~LogCapture() { reset_logging(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return sink_->text(); }
    // Searches one copy of the text, so lines logged meanwhile are missed.
    std::vector<std::string> lines_with(std::string_view part) const {
        std::vector<std::string> found;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

  private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
      public:
        std::string text() {
            // base_sink holds this same mutex while it calls sink_it_, so the copy never sees a
            // half-appended line.
            std::lock_guard lock(mutex_);
            return out_;
        }

      protected:
        // Runs with mutex_ already held. Locking it again here would deadlock, as std::mutex is
        // not recursive.
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t buf;
            formatter_->format(msg, buf);
            out_.append(buf.data(), buf.size());
        }
        void flush_() override {}

      private:
        std::string out_;
    };

    // Shared with the logging settings, which take a pointer to the same sink.
    std::shared_ptr<Sink> sink_;
};

}  // namespace veltrock::p2p::test
