// The failure record: the first failure noted is kept.

#include "Common.h"

TDeclsResult TFailure::InDir(TDeclsResult code, const std::string& path,
                             const std::string& reason) {
  return Note(code, path, true, reason);
}

TDeclsResult TFailure::InFile(TDeclsResult code, const std::string& path,
                              const std::string& reason) {
  return Note(code, path, false, reason);
}

TDeclsResult TFailure::Note(TDeclsResult code, const std::string& path,
                            bool inTree, const std::string& reason) {
  if (!Noted()) {
    Code = code;
    Path = path;
    InTree = inTree;
    Reason = reason.empty() ? "failed" : reason;
  }
  // The caller's own code goes back even when an earlier failure holds the record, so the result
  // returned can differ from Code.
  return code;
}

TDeclsResult TFailure::From(TDeclsResult code, const TFailure& other) {
  if (!Noted() && other.Noted()) {
    *this = other;
    // Set after the copy, which brings other's Code along with its path, InTree and reason; set
    // before it, the caller's code would be overwritten.
    Code = code;
  }
  return code;
}
