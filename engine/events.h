// Double-buffered event queues with per-reader cursors.
//
// An event stays readable during the update in which it was sent and the next one (update()
// is called once per frame), so every system that runs once per frame sees it exactly once,
// whatever the order of sender and reader. A reader keeps an EventCursor (typically as system
// local state) that remembers how far it has read.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace veltrock::engine {

template <class E>
class Events;

template <class E>
class EventCursor {
  public:
    // Events the cursor has not read yet (including any already dropped by updates).
    std::uint64_t position() const { return next_; }

  private:
    friend class Events<E>;
    std::uint64_t next_ = 0;
};

template <class E>
class Events {
    struct Entry {
        std::uint64_t id;
        E event;
    };

  public:
    void send(E event) { current_.push_back({next_id_++, std::move(event)}); }

    // Drops the events of the update before the last one; called once per frame.
    void update() {
        std::swap(previous_, current_);
        current_.clear();
    }
    void clear() {
        previous_.clear();
        current_.clear();
    }
    std::size_t size() const { return previous_.size() + current_.size(); }
    bool empty() const { return size() == 0; }

    // The next unread event, or nullptr; advances the cursor by one.
    const E* next(EventCursor<E>& cursor) const {
        const Entry* entry = find(cursor.next_);
        if (!entry) {
            cursor.next_ = next_id_;
            return nullptr;
        }
        cursor.next_ = entry->id + 1;
        return &entry->event;
    }

    class View;
    // Every unread event, oldest first; the cursor moves past all of them at once.
    View read(EventCursor<E>& cursor) const {
        const std::uint64_t from = cursor.next_;
        cursor.next_ = next_id_;
        return View(this, from, next_id_);
    }

    // Unread events without moving the cursor.
    std::size_t unread(const EventCursor<E>& cursor) const {
        std::size_t n = 0;
        for (const auto* buf : {&previous_, &current_})
            for (const Entry& e : *buf) n += e.id >= cursor.next_;
        return n;
    }

    class View {
      public:
        class iterator {
          public:
            iterator(const Events* ev, int buf, std::size_t pos, std::uint64_t to)
                : ev_(ev), buf_(buf), pos_(pos), to_(to) {
                settle();
            }
            const E& operator*() const { return buffer()[pos_].event; }
            const E* operator->() const { return &**this; }
            iterator& operator++() {
                ++pos_;
                settle();
                return *this;
            }
            bool operator==(const iterator& o) const { return buf_ == o.buf_ && pos_ == o.pos_; }

          private:
            const std::vector<Entry>& buffer() const {
                return buf_ == 0 ? ev_->previous_ : ev_->current_;
            }
            void settle() {
                while (buf_ < 2 && pos_ >= buffer().size()) {
                    ++buf_;
                    pos_ = 0;
                }
                // Events sent after read() belong to the next read.
                if (buf_ < 2 && buffer()[pos_].id >= to_) {
                    buf_ = 2;
                    pos_ = 0;
                }
            }
            const Events* ev_;
            int buf_;
            std::size_t pos_;
            std::uint64_t to_;
        };

        View(const Events* ev, std::uint64_t from, std::uint64_t to)
            : ev_(ev), from_(from), to_(to) {}
        iterator begin() const {
            // Skip what the cursor had already read.
            int buf = 0;
            std::size_t pos = 0;
            for (; buf < 2; ++buf, pos = 0) {
                const auto& b = buf == 0 ? ev_->previous_ : ev_->current_;
                while (pos < b.size() && b[pos].id < from_) ++pos;
                if (pos < b.size()) break;
            }
            return iterator(ev_, buf, pos, to_);
        }
        iterator end() const { return iterator(ev_, 2, 0, to_); }
        bool empty() const { return begin() == end(); }

      private:
        const Events* ev_;
        std::uint64_t from_;
        std::uint64_t to_;
    };

  private:
    const Entry* find(std::uint64_t from) const {
        for (const auto* buf : {&previous_, &current_})
            for (const Entry& e : *buf)
                if (e.id >= from) return &e;
        return nullptr;
    }

    std::vector<Entry> previous_;
    std::vector<Entry> current_;
    std::uint64_t next_id_ = 0;
};

}  // namespace veltrock::engine
