#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

namespace varnel {

// The built-in table from IP protocol number to its registry keyword, capitals kept.
class ProtocolNames {
  public:
    ProtocolNames(std::initializer_list<std::pair<int32_t, std::string_view>> entries);
    // The name of number, or nothing when the table has no entry for it.
    std::optional<std::string_view> operator[](int32_t number) const;
    size_t size() const { return size_; }

  private:
    std::array<std::string_view, 256> names_{};
    size_t size_ = 0;
};

const ProtocolNames& protocolNames();

}  // namespace varnel
