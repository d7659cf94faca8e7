/*
 * Checks typed feature values and the dictionary provider that looks them up by name. A getter
 * that does not match the value's type gives null, 0 or an empty string and throws nothing, so
 * callers have to look at the type first.
 */
#include "platform/coreml/MLFeatureProvider.hpp"

#include <gtest/gtest.h>

namespace {

using coreml::MLFeatureType;
using coreml::MLFeatureValue;

TEST(CoreMLFeatureProvider, DictionaryProviderKeepsArrayIdentity) {
    const auto array = coreml::MLMultiArray::make({2}, coreml::MLMultiArrayDataType::float32);
    const coreml::MLDictionaryFeatureProvider provider({
        {"audio", MLFeatureValue::featureValueWithMultiArray(array)},
        {"length", MLFeatureValue::featureValueWithInt64(42)},
        {"name", MLFeatureValue::featureValueWithString("x")},
    });
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"audio", "length", "name"}));
    const auto audio = provider.featureValue("audio");
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->type(), MLFeatureType::multiArray);
    // Compares the pointers: the provider hands back the very array it was given, not a copy with
    // equal contents.
    EXPECT_EQ(audio->multiArrayValue(), array);
    EXPECT_EQ(provider.featureValue("length")->int64Value(), 42);
    EXPECT_EQ(provider.featureValue("length")->multiArrayValue(), nullptr);
    EXPECT_EQ(provider.featureValue("name")->stringValue(), "x");
    // An unknown name gives an empty result, so a caller must test it before use.
    EXPECT_FALSE(provider.featureValue("missing"));
}

TEST(CoreMLFeatureProvider, ValueTypes) {
    EXPECT_EQ(MLFeatureValue().type(), MLFeatureType::invalid);
    // A null array makes an invalid value, not a multiArray value holding null.
    EXPECT_EQ(MLFeatureValue::featureValueWithMultiArray(nullptr).type(), MLFeatureType::invalid);
    const auto d = MLFeatureValue::featureValueWithDouble(2.5);
    EXPECT_EQ(d.type(), MLFeatureType::doubleType);
    EXPECT_EQ(d.doubleValue(), 2.5);
    EXPECT_EQ(d.int64Value(), 0);
    EXPECT_EQ(d.stringValue(), "");
}

}  // namespace
