// Small string tools the engines build on: the string list, the object list,
// case-insensitive comparison, number conversion and trailing-separator
// handling. Strings are byte strings; nothing here depends on a locale.

#ifndef DECLS_PLATFORM_STRINGS_H_
#define DECLS_PLATFORM_STRINGS_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Raised by StrToInt for a text that is not a number.
class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& what) : std::runtime_error(what) {}
};

// ASCII case-insensitive comparison of two byte strings: both bytes folded
// to lower case, then compared as unsigned bytes, so '_' sorts before
// letters. Negative, zero or positive, as strcmp. The same on every
// platform.
int AnsiCompareText(const std::string& a, const std::string& b);

// AnsiCompareText, with a plain byte comparison to break its ties, so that
// names differing only in case still have one fixed order.
int CompareNames(const std::string& a, const std::string& b);

// Converts text to a signed 32-bit number. Leading spaces (byte 32 only) are
// skipped; then either an optional sign and decimal digits whose value fits
// -2147483648..2147483647, or one of the prefixes "$", "x", "X", "0x", "0X"
// and hexadecimal digits whose value fits 32 bits, taken as the bit pattern.
// Nothing may follow the digits. Raises EConvertError for anything else,
// the empty text included.
int32_t StrToInt(const std::string& text);
// StrToInt without the exception, for the length bytes at text: true and
// *value set when they are a number, false (and *value untouched) when not.
// Telling names that are numbers from names that are not costs no throw.
bool TryStrToInt(const char* text, size_t length, int32_t* value);
inline bool TryStrToInt(const std::string& text, int32_t* value) {
  return TryStrToInt(text.data(), text.size(), value);
}

// dir with one separator appended unless its last byte already is one.
std::string IncludeTrailingPathDelimiter(const std::string& dir);
// dir with one trailing separator removed, if it has one.
std::string ExcludeTrailingPathDelimiter(const std::string& dir);
// path relative to base (a directory ending in a separator): path without
// base in front when it begins with base, otherwise path unchanged.
std::string ExtractRelativePath(const std::string& base,
                                const std::string& path);

// An ordered list of strings, each with a small integer tag that travels
// with it (the directory listings keep the kind of each path there).
class TStringList {
 public:
  struct TItem {
    std::string Text;
    int Tag;
  };

  void Add(std::string text, int tag = 0) {
    items_.push_back(TItem{std::move(text), tag});
  }
  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& operator[](int index) const { return items_[index].Text; }
  int Tag(int index) const { return items_[index].Tag; }
  void Delete(int index) { items_.erase(items_.begin() + index); }
  void Clear() { items_.clear(); }
  // Ascending by CompareNames (AnsiCompareText, ties by bytes).
  void Sort();
  // Ascending by a caller's order on the items; stable.
  template <class Less>
  void SortBy(Less less) {
    std::stable_sort(items_.begin(), items_.end(), less);
  }
  const std::vector<TItem>& Items() const { return items_; }
  // Creates or replaces the file name and writes every string followed by
  // CR LF, the last one too. Raises EFCreateError or EWriteError.
  void SaveToFile(const std::string& name) const;

 private:
  std::vector<TItem> items_;
};

// An ordered list of owned objects.
template <class T>
class TList {
 public:
  void Add(std::unique_ptr<T> item) { items_.push_back(std::move(item)); }
  int Count() const { return static_cast<int>(items_.size()); }
  T* operator[](int index) const { return items_[index].get(); }
  void Delete(int index) { items_.erase(items_.begin() + index); }
  // Orders the items by compare (negative, zero, positive); items that
  // compare equal keep their order.
  template <class Compare>
  void Sort(Compare compare) {
    std::stable_sort(
        items_.begin(), items_.end(),
        [&](const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
          return compare(a.get(), b.get()) < 0;
        });
  }

 private:
  std::vector<std::unique_ptr<T>> items_;
};

#endif  // DECLS_PLATFORM_STRINGS_H_
