#pragma once
// Record shapes: how templates see the caller's data. A Shape names one C++
// record type and lists the fields a template may refer to, each read
// through a member pointer; a RecordView pairs one record with its shape for
// a render. Shapes are immutable once built, may be used from any thread,
// and are referred to by address (from nested shapes and views), so they
// cannot be copied or moved: keep them as function-local statics.
//
//   const tmpl::Shape& ItemShape() {
//     static const tmpl::Shape shape = tmpl::ShapeBuilder<Item>("deliver.Item")
//         .Field("Object", &Item::object)
//         .Field("At", &Item::at)
//         .Build();
//     return shape;
//   }

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/time.h"

namespace orvel::tmpl {

// What a field holds. Text prints as is, integers in decimal, an instant as
// "2006-01-02 15:04:05.999999999 -0700 MST", a duration as "1h30m0s", a
// record as "{v1 v2 ...}" and a list as "[e1 e2 ...]".
enum class Kind { kText, kInt, kInstant, kDuration, kList, kRecord };

class Shape;

namespace detail {

// One value as a template sees it: a view into the caller's record, or a
// text the renderer made (the result of a method call).
struct Value {
  Kind kind = Kind::kText;
  std::string_view text;
  std::string owned;  // the text when use_owned
  bool use_owned = false;
  int64_t integer = 0;
  const base::Time* instant = nullptr;
  absl::Duration duration;
  const void* record = nullptr;  // kRecord: the record; kList: its first element
  size_t count = 0;              // kList: number of elements
  size_t stride = 0;             // kList: bytes from one element to the next
  const Shape* shape = nullptr;  // kRecord: its shape; kList: the elements' shape

  std::string_view Text() const { return use_owned ? std::string_view(owned) : text; }
};

template <class M>
concept TextMember = std::same_as<M, std::string> || std::same_as<M, std::string_view>;
// Integers that fit int64 (bool and the character types are not integers here).
template <class M>
concept IntMember =
    std::integral<M> && !std::same_as<M, bool> && !std::same_as<M, char> &&
    !std::same_as<M, char8_t> && !std::same_as<M, char16_t> && !std::same_as<M, char32_t> &&
    !std::same_as<M, wchar_t> && (std::is_signed_v<M> || sizeof(M) < sizeof(int64_t));

}  // namespace detail

class Shape {
 public:
  struct Field {
    std::string name;
    Kind kind;
    // kRecord: the record's shape; kList: the elements' shape; else null.
    const Shape* shape;
    std::function<detail::Value(const void* record)> get;
  };

  Shape(const Shape&) = delete;
  Shape& operator=(const Shape&) = delete;

  // The type name errors use ("deliver.TemplateData").
  const std::string& name() const { return name_; }
  // Fields in the order they were added.
  const std::vector<Field>& fields() const { return fields_; }
  // The field called `name` (case matters), or null.
  const Field* Find(std::string_view name) const;
  const std::type_info& type() const { return *type_; }

 private:
  template <class T>
  friend class ShapeBuilder;
  Shape(std::string name, const std::type_info& type, std::vector<Field> fields)
      : name_(std::move(name)), type_(&type), fields_(std::move(fields)) {}

  std::string name_;
  const std::type_info* type_;
  std::vector<Field> fields_;
};

// Builds the Shape of record type T. Field names are what templates write
// after the dot; each name is used once.
template <class T>
class ShapeBuilder {
 public:
  explicit ShapeBuilder(std::string type_name) : name_(std::move(type_name)) {}

  // A text (std::string, std::string_view), integer, base::Time or
  // absl::Duration member.
  template <class M>
  requires detail::TextMember<M> || detail::IntMember<M> || std::same_as<M, base::Time> ||
      std::same_as<M, absl::Duration>
          ShapeBuilder& Field(std::string name, M T::*member) {
    Shape::Field f{std::move(name), KindOf<M>(), nullptr, nullptr};
    f.get = [member](const void* record) {
      const M& m = static_cast<const T*>(record)->*member;
      detail::Value v;
      v.kind = KindOf<M>();
      if constexpr (detail::TextMember<M>) {
        v.text = m;
      } else if constexpr (detail::IntMember<M>) {
        v.integer = static_cast<int64_t>(m);
      } else if constexpr (std::same_as<M, base::Time>) {
        v.instant = &m;
      } else {
        v.duration = m;
      }
      return v;
    };
    return Add(std::move(f));
  }

  // A list of records of type U, each read through `element` (the Shape of U).
  template <class U>
  ShapeBuilder& List(std::string name, std::vector<U> T::*member, const Shape& element) {
    assert(element.type() == typeid(U));
    Shape::Field f{std::move(name), Kind::kList, &element, nullptr};
    f.get = [member, &element](const void* record) {
      const std::vector<U>& list = static_cast<const T*>(record)->*member;
      detail::Value v;
      v.kind = Kind::kList;
      v.record = list.data();
      v.count = list.size();
      v.stride = sizeof(U);
      v.shape = &element;
      return v;
    };
    return Add(std::move(f));
  }

  // A nested record of type U, read through `shape` (the Shape of U).
  template <class U>
  ShapeBuilder& Record(std::string name, U T::*member, const Shape& shape) {
    assert(shape.type() == typeid(U));
    Shape::Field f{std::move(name), Kind::kRecord, &shape, nullptr};
    f.get = [member, &shape](const void* record) {
      detail::Value v;
      v.kind = Kind::kRecord;
      v.record = &(static_cast<const T*>(record)->*member);
      v.shape = &shape;
      return v;
    };
    return Add(std::move(f));
  }

  Shape Build() { return Shape(std::move(name_), typeid(T), std::move(fields_)); }

 private:
  template <class M>
  static constexpr Kind KindOf() {
    if constexpr (detail::TextMember<M>) return Kind::kText;
    if constexpr (detail::IntMember<M>) return Kind::kInt;
    if constexpr (std::same_as<M, base::Time>) return Kind::kInstant;
    return Kind::kDuration;
  }

  ShapeBuilder& Add(Shape::Field f) {
    for ([[maybe_unused]] const Shape::Field& other : fields_) assert(other.name != f.name);
    fields_.push_back(std::move(f));
    return *this;
  }

  std::string name_;
  std::vector<Shape::Field> fields_;
};

// One record and the shape that reads it, for one render. Both must outlive
// the view; the shape must be the Shape of T.
class RecordView {
 public:
  template <class T>
  RecordView(const Shape& shape, const T& record) : shape_(&shape), record_(&record) {
    assert(shape.type() == typeid(T));
  }

  const Shape& shape() const { return *shape_; }
  const void* record() const { return record_; }

 private:
  const Shape* shape_;
  const void* record_;
};

}  // namespace orvel::tmpl
