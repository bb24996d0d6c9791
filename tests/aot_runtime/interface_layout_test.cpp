#include "aot_runtime/qz_interface.h"
#include "aot_runtime/qz_preludes.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QzInterface, PreludesBeginAndEndWithLineFeed) {
    for (std::string_view text : {tolmo::qz_m68k_prelude, tolmo::qz_sh2_prelude}) {
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.front(), '\n');
        EXPECT_EQ(text.back(), '\n');
    }
    // The 68K prelude declares every helper that generated code may call, but never jsr or rts.
    EXPECT_NE(tolmo::qz_m68k_prelude.find("qz_runtime_m68k_dbcc("), std::string_view::npos);
    EXPECT_EQ(tolmo::qz_m68k_prelude.find("qz_runtime_m68k_jsr"), std::string_view::npos);
    EXPECT_EQ(tolmo::qz_m68k_prelude.find("qz_runtime_m68k_rts"), std::string_view::npos);
    EXPECT_EQ(tolmo::qz_sh2_prelude.find("qz_runtime_m68k_"), std::string_view::npos);
    EXPECT_EQ(tolmo::qz_sh2_prelude.find("QZ_BUS_ACCESS"), std::string_view::npos);
}

}  // namespace
