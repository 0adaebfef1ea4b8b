// Errors as values.
//
// An Error is a cheap, immutable, shareable handle; the empty Error means "no error". Each error
// has a concrete kind (a class derived from ErrorKind, declared `final` by its owner) so callers
// can test the exact kind of an error with As<K>(), and wrapping keeps the inner error reachable
// through Unwrap()/Find<K>() without making the outer error that kind.
//
// Thread-safety: Error values may be copied and read from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qdbus::base {

class Error;

// The concrete kind of an error. Implementations are immutable once built.
class ErrorKind {
 public:
  virtual ~ErrorKind() = default;
  // The error's whole text, the inner errors' texts included.
  virtual std::string Text() const = 0;
  // The wrapped error, or no error.
  virtual Error Unwrap() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorKind> kind) : kind_(std::move(kind)) {}

  // True when this is an error.
  explicit operator bool() const { return kind_ != nullptr; }
  bool ok() const { return kind_ == nullptr; }

  // The error's text; "" for no error.
  std::string Text() const { return kind_ ? kind_->Text() : std::string(); }

  // The kind of this error itself when it is exactly K, else nullptr. Wrapped errors are not
  // looked at.
  template <class K>
  const K* As() const {
    return dynamic_cast<const K*>(kind_.get());
  }

  // The first error in the chain this error, its inner error, ... whose kind is K.
  template <class K>
  const K* Find() const {
    for (Error e = *this; e; e = e.Unwrap()) {
      if (const K* k = e.As<K>()) return k;
    }
    return nullptr;
  }

  Error Unwrap() const { return kind_ ? kind_->Unwrap() : Error(); }

  // Whether this error or one it wraps is the very same error value as target (identity, for
  // sentinel errors such as ErrCanceled()).
  bool Is(const Error& target) const;

  const ErrorKind* kind() const { return kind_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_; }

 private:
  std::shared_ptr<const ErrorKind> kind_;
};

// A plain text error.
class TextError final : public ErrorKind {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// An error that adds context to an inner one: its text is "<message>: <inner text>".
class WrappedError final : public ErrorKind {
 public:
  WrappedError(std::string message, Error inner) : message_(std::move(message)), inner_(std::move(inner)) {}
  std::string Text() const override;
  Error Unwrap() const override { return inner_; }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
  Error inner_;
};

// A context that ended (see context.h). The two sentinel values below are the only ones.
class ContextError final : public ErrorKind {
 public:
  explicit ContextError(bool deadline) : deadline_(deadline) {}
  std::string Text() const override { return deadline_ ? "context deadline exceeded" : "context canceled"; }
  bool DeadlineExceeded() const { return deadline_; }

 private:
  bool deadline_;
};

// Builds an error of kind K.
template <class K, class... A>
Error MakeError(A&&... args) {
  return Error(std::make_shared<const K>(std::forward<A>(args)...));
}

// A plain text error.
Error NewError(std::string text);
// Wraps inner with a message; returns no error when inner is no error.
Error Wrap(Error inner, std::string message);

// The context's end errors: cancelled, and deadline passed.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// A result with its error. Like the pair (value, error) of a Go call, the value may be
// meaningful alongside an error where an operation says so.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  bool ok() const { return !err; }
};

}  // namespace qdbus::base
