#include "platform/json.hpp"

#include <type_traits>
#include <vector>

namespace orvex::json {

// Arrays of values must move, not copy, when they grow.
static_assert(std::is_nothrow_move_constructible_v<Value>);

namespace {

bool isNonEmptyContainer(const Value &v) {
  return (v.isArray() && !v.asArray().empty()) || (v.isObject() && !v.asObject().empty());
}

Value emptyLike(const Value &v) {
  return v.isArray() ? Value(Array{}) : Value(Object{});
}

// Moves every non-empty container out of v's direct children, leaving empty shells behind.
void detachChildren(Value &v, std::vector<Value> &pending) {
  if (v.isArray()) {
    for (Value &e : v.asArray()) {
      if (isNonEmptyContainer(e)) {
        pending.push_back(std::move(e));
      }
    }
  } else if (v.isObject()) {
    for (auto &member : v.asObject()) {
      if (isNonEmptyContainer(member.second)) {
        pending.push_back(std::move(member.second));
      }
    }
  }
}

// Shallow trees (nearly all of them) are copied and destroyed by plain recursion, which is
// fastest; only below this many levels on the current thread does the heap stack take over.
constexpr int RecursionLimit = 64;
thread_local int recursionDepth = 0;

} // namespace

Value::Value(const Value &other) {
  if (!isNonEmptyContainer(other)) {
    data_ = other.data_;
    return;
  }
  if (recursionDepth < RecursionLimit) {
    ++recursionDepth;
    data_ = other.data_;
    --recursionDepth;
    return;
  }
  // Each job fills one destination container from its source; nested containers become
  // jobs of their own. Destinations stay put: arrays are reserved up front, map nodes never move.
  struct Job {
    const Value *from;
    Value *to;
  };
  std::vector<Job> jobs{{&other, this}};
  while (!jobs.empty()) {
    const Job job = jobs.back();
    jobs.pop_back();
    if (job.from->isArray()) {
      const Array &source = job.from->asArray();
      Array &target = job.to->data_.emplace<Array>();
      target.reserve(source.size());
      for (const Value &e : source) {
        if (isNonEmptyContainer(e)) {
          target.push_back(emptyLike(e));
          jobs.push_back({&e, &target.back()});
        } else {
          target.push_back(e);
        }
      }
    } else {
      const Object &source = job.from->asObject();
      Object &target = job.to->data_.emplace<Object>();
      for (const auto &[key, e] : source) {
        if (isNonEmptyContainer(e)) {
          const auto it = target.emplace_hint(target.end(), key, emptyLike(e));
          jobs.push_back({&e, &it->second});
        } else {
          target.emplace_hint(target.end(), key, e);
        }
      }
    }
  }
}

Value &Value::operator=(const Value &other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value::~Value() {
  if (!isNonEmptyContainer(*this)) {
    return;
  }
  if (recursionDepth < RecursionLimit) {
    ++recursionDepth;
    data_.emplace<std::monostate>(); // the children die here, one level deeper
    --recursionDepth;
    return;
  }
  // Flatten the tree: each value taken off the list has its nested containers moved onto the
  // list before it dies, so no destructor ever sees more than one level below it.
  std::vector<Value> pending;
  detachChildren(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detachChildren(v, pending);
  }
}

bool operator==(const Value &a, const Value &b) {
  std::vector<std::pair<const Value *, const Value *>> stack{{&a, &b}};
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    if (x->kind() != y->kind()) {
      return false;
    }
    switch (x->kind()) {
    case Value::Kind::Null:
      break;
    case Value::Kind::Bool:
      if (x->asBool() != y->asBool()) {
        return false;
      }
      break;
    case Value::Kind::Number:
      if (x->asNumber() != y->asNumber()) {
        return false;
      }
      break;
    case Value::Kind::String:
      if (x->asString() != y->asString()) {
        return false;
      }
      break;
    case Value::Kind::Array: {
      const Array &left = x->asArray();
      const Array &right = y->asArray();
      if (left.size() != right.size()) {
        return false;
      }
      for (std::size_t i = 0; i < left.size(); ++i) {
        stack.emplace_back(&left[i], &right[i]);
      }
      break;
    }
    case Value::Kind::Object: {
      const Object &left = x->asObject();
      const Object &right = y->asObject();
      if (left.size() != right.size()) {
        return false;
      }
      for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
        if (l->first != r->first) {
          return false;
        }
        stack.emplace_back(&l->second, &r->second);
      }
      break;
    }
    }
  }
  return true;
}

const char *KindName(Value::Kind kind) {
  switch (kind) {
  case Value::Kind::Null:
    return "null";
  case Value::Kind::Bool:
    return "boolean";
  case Value::Kind::Number:
    return "number";
  case Value::Kind::String:
    return "string";
  case Value::Kind::Array:
    return "array";
  case Value::Kind::Object:
    return "object";
  }
  return "value";
}

} // namespace orvex::json
