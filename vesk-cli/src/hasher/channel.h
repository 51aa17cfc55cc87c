// Channel<T>: a first-in first-out queue between threads, unbounded or with
// a capacity, with a closing rule for each end. The sending side calls
// close() when it has nothing more: receivers take what is queued and then
// learn of the end. The receiving side calls abandon() when it wants nothing
// more: queued items are dropped, senders' sends fail and blocked receivers
// return. Every member is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk {

template <class T>
class Channel {
 public:
  // `capacity` 0 means unbounded.
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `item`, waiting while the channel is full. Returns false (and
  // drops the item) when the channel was closed or abandoned.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || capacity_ == 0 || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // The oldest item, waiting while the channel is empty and open. Empty
  // when the channel was abandoned, or closed with nothing left.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // The oldest item if one is queued, without waiting. Empty also when the
  // channel was abandoned.
  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // The sender's end: no more sends; what is queued can still be received.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // The receiver's end: drops what is queued and refuses every later send.
  void abandon() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(queue_);
      not_empty_.notify_all();
      not_full_.notify_all();
    }
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace vesk
