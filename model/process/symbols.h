// A 3GL symbol of a process: made by its creation record, completed by storage allocation,
// dimension and domain records, and shown in the symbols and flowdata rows by its category and
// declaration texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel {

class KelSymbolAlloc;
class KelSymbolDims;

class KelSymbol {
public:
    KelSymbol(std::int64_t s, std::int32_t nr, std::int32_t type)
        : sym(s), sym_type(type), symnr(nr) {}

    // Dimension records always carry four values, whatever count they state. Dimensions beyond
    // the fourth are zero and never shown, so only four are stored: a damaged count costs
    // nothing.
    void set_dims(const KelSymbolDims& e);
    void set_dims(std::uint32_t count, const std::uint32_t (&values)[4]);
    // Dimension i, 0 beyond the stored four.
    std::uint32_t dim(std::uint32_t i) const { return i < dims.size() ? dims[i] : 0; }

    void set_alloc(const KelSymbolAlloc& e, std::uint32_t step);
    void set_alloc(std::uint32_t new_flags, std::uint32_t new_size, std::string_view new_name,
                   std::uint32_t step);

    void write_declaration(std::string& out) const;
    std::string declaration() const;
    // Four characters, or empty for a scope without category.
    std::string_view category() const;

    std::int64_t sym;
    std::uint32_t flags = 0;
    std::int32_t sym_type;
    std::uint32_t size = 0;
    std::string name;
    std::string dd_name;
    std::int32_t symnr;
    std::uint32_t nrdims = 0;
    std::array<std::uint32_t, 4> dims{};
    std::uint32_t flow_step = 0;
};

}  // namespace kel
