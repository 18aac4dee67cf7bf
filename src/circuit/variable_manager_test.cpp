#include "circuit/variable_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "states/state_test_helpers.hpp"

namespace {

using Symb::Parameter;
using Symb::VariableManager;

std::shared_ptr<Parameter> variable(const std::string& name) { return std::make_shared<Parameter>(name); }

// The name of each group's first parameter, in group order.
std::vector<std::string> group_names(const VariableManager& manager) {
    std::vector<std::string> names;
    for (const auto& group : manager.variables()) names.push_back(group.front()->name());
    return names;
}

TEST(VariableManager, GroupsValueLessParametersByName) {
    VariableManager manager;
    const auto a1 = variable("a"), a2 = variable("a"), b = variable("b");
    auto fixed_named = variable("c");
    fixed_named->setValue(1.0);
    manager.addParameter(a1);
    manager.addParameter(b);
    manager.addParameter(a2);
    manager.addParameter(fixed_named);                       // has a value: ignored
    manager.addParameter(std::make_shared<Parameter>(4.0));  // fixed: ignored
    EXPECT_EQ(group_names(manager), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(manager.variables()[0].size(), 2u);
    EXPECT_FALSE(manager.setValue("c", 2.0));
    EXPECT_EQ(fixed_named->value(), 1.0);

    EXPECT_TRUE(manager.setValue("a", 1.0));
    EXPECT_EQ(a1->value(), 1.0);
    EXPECT_EQ(a2->value(), 1.0);
    EXPECT_EQ(manager.variableCount(), 1u);
    EXPECT_TRUE(manager.setValue("b", 2.0));
    EXPECT_EQ(manager.variableCount(), 0u);
    EXPECT_EQ(manager.symbolCount(), 2u);
    EXPECT_EQ(state_tests::failure_of([&] { manager.addParameter(nullptr); }),
              "invalid_argument: Cannot register a null parameter");
}

TEST(VariableManager, MergeWalksNamesInAscendingOrder) {
    // The worked example: a component that met x then an anonymous __0 gives [__0, x] to a composite;
    // a second component [y, x] then gives [__0, x, y].
    VariableManager first, second, composite;
    const auto anonymous = std::make_shared<Parameter>("__0");  // a name that sorts like an anonymous one
    first.addParameter(variable("x"));
    first.addParameter(anonymous);
    second.addParameter(variable("y"));
    second.addParameter(variable("x"));
    composite.merge(first);
    EXPECT_EQ(group_names(composite), (std::vector<std::string>{"__0", "x"}));
    composite.merge(second);
    EXPECT_EQ(group_names(composite), (std::vector<std::string>{"__0", "x", "y"}));
    EXPECT_EQ(composite.variables()[1].size(), 2u);
    // Byte order: capitals, then "__" names, then lowercase; digits compare one by one.
    VariableManager mixed, merged;
    for (const char* name : {"b", "__2", "Z", "__10"}) mixed.addParameter(variable(name));
    merged.merge(mixed);
    EXPECT_EQ(group_names(merged), (std::vector<std::string>{"Z", "__10", "__2", "b"}));
}

TEST(VariableManager, MergingTwiceAppendsTheSameParametersAgain) {
    VariableManager source, target;
    const auto a = variable("a");
    source.addParameter(a);
    target.merge(source);
    target.merge(source);
    ASSERT_EQ(target.symbolCount(), 1u);
    EXPECT_EQ(target.variables()[0].size(), 2u);
    EXPECT_EQ(target.variables()[0][0], a);  // shared, not copied
    a->setValue(3.0);
    // Values play no part in a merge.
    VariableManager later;
    later.merge(source);
    EXPECT_EQ(later.symbolCount(), 1u);
    EXPECT_EQ(source.symbolCount(), 1u);
    // A manager merged into itself doubles its groups without losing or repeating symbols.
    target.merge(target);
    EXPECT_EQ(target.symbolCount(), 1u);
    EXPECT_EQ(target.variables()[0].size(), 4u);
}

}  // namespace
