#include "display/views/builtin_type_names.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tolvan {
namespace {

struct NameCase {
  uint32_t id;
  std::string_view name;
};

// The first and last id of every group, where an entry lost or added inside a group shows as a
// shifted name; the two pairs of shared names, where a swap inside the C types would show.
constexpr NameCase kCases[] = {
    {0, "__read_only image1d_t"},
    {35, "__read_write image3d_t"},
    {36, "intel_sub_group_avc_mce_payload_t"},
    {47, "intel_sub_group_avc_ime_dual_reference_streamin_t"},
    {48, "__SVInt8_t"},
    {96, "__SVBool_t"},
    {97, "__vector_quad"},
    {98, "__vector_pair"},
    {99, "__rvv_int8mf8_t"},
    {164, "__rvv_bool64_t"},
    {165, "void"},
    {218, "std::nullptr_t"},
    {219, "id"},
    {221, "SEL"},
    {222, "sampler_t"},
    {226, "reserve_id_t"},
    {227, "<dependent type>"},
    {237, "<OpenMP iterator type>"},
    {167, "char"},
    {178, "char"},
    {169, "wchar_t"},
    {180, "wchar_t"},
    {179, "signed char"},
    {213, "long double"},
};

TEST(BuiltinTypeNames, NamesAtGroupBoundaries) {
  for (const NameCase &c : kCases) {
    SCOPED_TRACE(c.id);
    ASSERT_LT(c.id, kBuiltinKindCount);
    EXPECT_EQ(builtinTypeNames[c.id].id, c.id);
    EXPECT_EQ(std::string_view(builtinTypeNames[c.id].name), c.name);
  }
}

struct KindCase {
  BuiltinKind kind;
  std::string_view name;
};

// The value readers switch on the enumerators, which are written apart from the table; the
// signed and unsigned twins of char and wchar_t are where the two could disagree unnoticed.
constexpr KindCase kKindCases[] = {
    {BuiltinKind::Void, "void"},
    {BuiltinKind::CharUnsigned, "char"},
    {BuiltinKind::WCharUnsigned, "wchar_t"},
    {BuiltinKind::UInt128, "unsigned __int128"},
    {BuiltinKind::CharSigned, "char"},
    {BuiltinKind::SChar, "signed char"},
    {BuiltinKind::WCharSigned, "wchar_t"},
    {BuiltinKind::Int128, "__int128"},
    {BuiltinKind::ShortAccum, "short _Accum"},
    {BuiltinKind::Half, "half"},
    {BuiltinKind::LongDouble, "long double"},
    {BuiltinKind::NullPtr, "std::nullptr_t"},
    {BuiltinKind::ObjCId, "id"},
    {BuiltinKind::OclSampler, "sampler_t"},
    {BuiltinKind::Dependent, "<dependent type>"},
    {BuiltinKind::OMPIterator, "<OpenMP iterator type>"},
};

TEST(BuiltinTypeNames, EnumeratorsNameTheirEntries) {
  for (const KindCase &c : kKindCases) {
    SCOPED_TRACE(uint32_t(c.kind));
    EXPECT_EQ(std::string_view(builtinTypeNames[uint32_t(c.kind)].name), c.name);
  }
}

} // namespace
} // namespace tolvan
