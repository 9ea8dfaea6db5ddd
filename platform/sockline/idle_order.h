// Connections in the order they turned idle, the one idle longest first: what
// a connection cap closes to make room, and what an idle time-out cuts, on
// both the control socket and the metrics endpoint.
//
// What "idle" means is the server's own (no request being served and none
// waiting its turn; an answer left untaken). The order is kept as
// connections turn idle or busy, not per byte: marking is cheap (a list
// splice) and the head is always the connection idle longest.
//
// Threads: none of its own. The owner guards the order and every Place in it
// with one lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <list>
#include <utility>

namespace sockline {

template <typename T>
class IdleOrder {
 public:
  using Clock = std::chrono::steady_clock;

  class Place;
  struct Entry {
    T item;
    Clock::time_point since;  // when it turned idle
    Place* place;             // whose entry it is
  };

  IdleOrder() = default;
  IdleOrder(const IdleOrder&) = delete;
  IdleOrder& operator=(const IdleOrder&) = delete;
  // Places still in the order are let go: they are no longer idle.
  ~IdleOrder() {
    for (Entry& e : entries_) e.place->idle_ = false;
  }

  // A connection's place in the order; one per connection, kept with it.
  // A Place destroyed while idle leaves its order on its own, so the order
  // never keeps an entry for a connection that is gone; it must then be
  // destroyed under the owner's lock, like every other change of the order.
  class Place {
   public:
    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (idle_) order_->Leave(*this);
    }

    bool idle() const { return idle_; }
    // When it turned idle; only while idle().
    Clock::time_point since() const { return at_->since; }

   private:
    friend class IdleOrder;
    bool idle_ = false;
    IdleOrder* order_ = nullptr;  // while idle_
    typename std::list<Entry>::iterator at_;
  };

  using const_iterator = typename std::list<Entry>::const_iterator;

  // `item` turns idle now; one already idle keeps the time it turned so.
  // The time is read here, under the owner's lock, so the order stays
  // sorted by it. May throw std::bad_alloc; the place is then unchanged.
  void MarkIdle(Place& place, T item) {
    if (place.idle_) return;
    place.at_ = entries_.insert(entries_.end(), Entry{std::move(item), Clock::now(), &place});
    place.order_ = this;
    place.idle_ = true;
  }
  // Idle from now on, whether it was idle before or not (an answer left
  // untaken that made progress starts its wait afresh).
  void MarkIdleAfresh(Place& place, T item) {
    if (place.idle_) {
      place.at_->since = Clock::now();
      entries_.splice(entries_.end(), entries_, place.at_);
      return;
    }
    MarkIdle(place, std::move(item));
  }
  // The connection is busy, or closed: out of the order.
  void MarkBusy(Place& place) {
    if (!place.idle_) return;
    Leave(place);
  }

  bool empty() const { return entries_.empty(); }
  // The connection idle longest; only when !empty().
  const Entry& oldest() const { return entries_.front(); }
  // Oldest first.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  void Leave(Place& place) {
    entries_.erase(place.at_);
    place.idle_ = false;
  }

  std::list<Entry> entries_;
};

}  // namespace sockline
