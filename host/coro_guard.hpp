// A guard for callables handed to coroutines.
//
// GCC 12 destroys an aggregate temporary (a lambda closure, a braced struct)
// that is built inside a co_await expression twice, which frees what it owns
// twice. A coroutine that takes a callable therefore takes it as `Fn&&`
// constrained by CoroutineCallable: a temporary is accepted only when
// destroying it is a no-op (it captures by reference, or nothing); a callable
// that owns its captures is named first and passed by name, and the coroutine
// keeps a copy:
//   co_await to_thread([&] { return build(rows); });
//   auto work = [rows, trans] { return build(rows, trans); };
//   co_await to_thread(work);
// A temporary built after another co_await of the same expression dies before
// the coroutine starts, whatever it owns: such an expression awaits named
// callables only (`co_await f(a) + co_await g([&] {...})` crashes).
#pragma once

#include <type_traits>

namespace velmo {

template <class Fn>
concept CoroutineCallable =
    std::is_lvalue_reference_v<Fn> || std::is_trivially_destructible_v<std::remove_cvref_t<Fn>>;

}  // namespace velmo
