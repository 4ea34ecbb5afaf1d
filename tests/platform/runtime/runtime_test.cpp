/*
 * Exercises method dispatch decided at run time: classes registered by name, implementations found
 * by selector string, slots replaced while in use, and values attached to an object by key.
 * Widget's member functions only send a selector, so what runs depends on the Class the object was
 * built with, not on its C++ type. Registered classes are shared by name across the process, so
 * the tests that replace methods register a subclass of their own and leave the two common classes
 * unhooked.
 */
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace platform::runtime {
namespace {

// A small hookable hierarchy: Base defines "describe" and "setLevel:", Derived
// overrides "describe" only.
struct Widget : Object {
  using Object::Object;
  int level = 0;
  std::string describe() { return send<std::string>(*this, "describe"); }
  void setLevel(int value) { send<void, int>(*this, "setLevel:", value); }
};

// The function-local static registers the class once, on first use. Because derivedClass() calls
// this function for its superclass, the base is registered first whichever test runs first.
Class& baseClass() {
  static Class& cls = []() -> Class& {
    Class& c = registerClass("TestWidget");
    c.addMethod("describe", Implementation::make<std::string>(std::function<std::string(Object&)>(
                                [](Object&) { return "base"; })));
    // The cast holds because every object created in these tests is a Widget; sending this
    // selector to another kind of Object would be undefined behaviour.
    c.addMethod("setLevel:", Implementation::make<void, int>(std::function<void(Object&, int)>(
                                 [](Object& o, int v) { static_cast<Widget&>(o).level = v; })));
    return c;
  }();
  return cls;
}

Class& derivedClass() {
  static Class& cls = []() -> Class& {
    Class& c = registerClass("TestWidgetDerived", &baseClass());
    c.addMethod("describe", Implementation::make<std::string>(std::function<std::string(Object&)>(
                                [](Object&) { return "derived"; })));
    return c;
  }();
  return cls;
}

TEST(RuntimeTest, ClassesRegisterOnceByName) {
  // The two sides may be evaluated in either order. Whichever registers the name first, the other
  // must get the same Class back.
  EXPECT_EQ(&registerClass("TestWidgetDerived", &baseClass()), &derivedClass());
  EXPECT_EQ(lookUpClass("TestWidget"), &baseClass());
  EXPECT_EQ(lookUpClass("NoSuchClass"), nullptr);
  EXPECT_TRUE(derivedClass().isSubclassOf(baseClass()));
  EXPECT_FALSE(baseClass().isSubclassOf(derivedClass()));
  EXPECT_EQ(derivedClass().superclass(), &baseClass());
}

TEST(RuntimeTest, MethodsDispatchThroughTheNearestSlot) {
  Widget base(baseClass());
  Widget derived(derivedClass());
  EXPECT_EQ(base.describe(), "base");
  EXPECT_EQ(derived.describe(), "derived");
  derived.setLevel(3);  // inherited
  EXPECT_EQ(derived.level, 3);
  EXPECT_TRUE(derivedClass().respondsTo("setLevel:"));
  // respondsTo follows the superclass chain, while ownImplementation looks only at the class's own
  // slots.
  EXPECT_FALSE(derivedClass().ownImplementation("setLevel:"));
  // addMethod refuses a selector the class already has a slot for, so the shared class goes on
  // answering "derived".
  EXPECT_FALSE(derivedClass().addMethod("describe", *baseClass().ownImplementation("describe")));
}

TEST(RuntimeTest, HookSeesOldStateAndCallsThrough) {
  Class& cls = registerClass("TestHookedWidget", &baseClass());
  Widget w(cls);
  std::vector<std::pair<int, int>> seen;  // (old level, new level)
  // Only inherited: replacing adds an own slot and reports no previous own one,
  // so the hook calls the superclass's implementation, looked up at call time.
  const auto previous = cls.replaceMethod(
      "setLevel:", Implementation::make<void, int>(
                       std::function<void(Object&, int)>([&seen, &cls](Object& o, int v) {
                         // Recorded before calling through, while the object still holds its old
                         // level: setLevel(1) on a fresh widget gives {0, 1}, then setLevel(2)
                         // gives {1, 2}.
                         seen.emplace_back(static_cast<Widget&>(o).level, v);
                         // The lookup has to start at the superclass; from cls itself it would
                         // find this hook again and recurse without end.
                         const auto original = cls.superclass()->implementation("setLevel:");
                         (*original->as<void, int>())(o, v);
                       })));
  EXPECT_FALSE(previous);
  w.setLevel(1);
  w.setLevel(2);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}}));
  EXPECT_EQ(w.level, 2);

  // A second hook on the same class gets the first one back and chains to it.
  std::optional<Implementation> first;
  // The hook captures first by reference because its value exists only once replaceMethod has
  // returned. No call may come in between, as the optional would still be empty.
  first = cls.replaceMethod("setLevel:",
                            Implementation::make<void, int>(std::function<void(Object&, int)>(
                                [&](Object& o, int v) { (*first->as<void, int>())(o, v + 10); })));
  ASSERT_TRUE(first);
  // The second hook turns 3 into 13 and passes it on; the first records {2, 13} and the superclass
  // stores 13.
  w.setLevel(3);
  EXPECT_EQ(w.level, 13);
  EXPECT_EQ(seen.back(), (std::pair<int, int>{2, 13}));
}

TEST(RuntimeTest, WrongSignatureIsFatal) {
  Widget w(baseClass());
  EXPECT_DEATH(send<void>(w, "setLevel:"), "unrecognized selector or signature");
  EXPECT_DEATH(send<void>(w, "noSuchMethod"), "noSuchMethod");
}

TEST(RuntimeTest, AssociatedObjectsAreKeyedAndReleasedWithTheObject) {
  // The address is the key, not the value: both hold 0 but are distinct objects.
  static const char kSpanKey = 0;
  static const char kFlagKey = 0;
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  {
    Widget w(baseClass());
    w.setAssociatedObject(&kSpanKey, value);
    // Leaves the widget with the only strong reference, so watch can expire when the widget is
    // destroyed.
    value.reset();
    EXPECT_EQ(*w.associated<int>(&kSpanKey), 7);
    EXPECT_EQ(w.associatedObject(&kFlagKey), nullptr);
    w.setAssociatedObject(&kFlagKey, std::make_shared<bool>(true));
    w.setAssociatedObject(&kFlagKey, nullptr);
    EXPECT_EQ(w.associatedObject(&kFlagKey), nullptr);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(RuntimeTest, ConcurrentCallsAndHooksAreSafe) {
  Class& cls = registerClass("TestConcurrentWidget", &baseClass());
  Widget w(cls);
  std::atomic<int> hooked{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop) (void)w.describe();
    });
  }
  // Each round swaps the slot while four threads are dispatching through it.
  for (int i = 0; i < 200; ++i) {
    cls.replaceMethod("describe", Implementation::make<std::string>(
                                      std::function<std::string(Object&)>([&](Object&) {
                                        ++hooked;
                                        return std::string("hooked");
                                      })));
  }
  while (hooked.load() == 0) std::this_thread::yield();
  // Waiting for a hooked call first proves that a caller thread got through a replaced slot; the
  // 200 swaps could otherwise be over before any thread had run.
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(w.describe(), "hooked");
}

}  // namespace
}  // namespace platform::runtime
