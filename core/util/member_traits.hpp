// The record and the type of a pointer to a data member, for the descriptor
// tables that name a record's fields by their members.
#pragma once

namespace quorvel {

template <class M>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
    using Record = R;
    using Type = T;
};

}  // namespace quorvel
