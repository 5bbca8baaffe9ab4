// The chunk and bundle payload choosers. STORE's copy of the input is made only when STORE is
// what they return, and the chunk chooser proves a BYTE_SHUFFLE_RANGE round trip only when that
// candidate would win, which keeps every choice as if all candidates were built in full.
#include "format/method_choosers.hpp"

#include <algorithm>
#include <utility>

#include "format/sha256.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {

namespace {

// The digest comes from the caller, so one already known is not computed again.
EncodedPayload stored_payload(ByteView input, std::string sha256) {
    EncodedPayload payload;
    payload.method = std::string(PAYLOAD_METHOD_STORE);
    payload.bytes.assign(input.begin(), input.end());
    payload.original_size = input.size();
    payload.decoded_sha256 = std::move(sha256);
    payload.params_json = std::string(PARAMS_EMPTY);
    return payload;
}

// Replaces only what depends on the method. The original size and the digest describe the input,
// so they stay right whichever candidate wins.
void take_candidate(EncodedPayload& best, std::string_view method, Bytes bytes, std::string_view params_json) {
    best.method = std::string(method);
    best.bytes = std::move(bytes);
    best.params_json = std::string(params_json);
}

// The current best of the bundle chooser: while it is STORE its copy is still to be made.
struct BundleBest {
    EncodedPayload payload;
    bool store_pending = true;
    // While the copy is pending the payload's bytes are empty, and their size of 0 would let no
    // candidate win; the input's size is used instead.
    std::size_t size() const { return store_pending ? payload.original_size : payload.bytes.size(); }
};

void offer_encoded(BundleBest& best, std::string_view method, Bytes encoded, std::string_view params_json) {
    // A candidate has to save more than the margin, so a tie or a slight gain keeps the current
    // best. The margin is added on the left because subtracting it from a smaller unsigned size
    // would wrap.
    if (encoded.size() + PRECONDITIONER_MARGIN < best.size()) {
        take_candidate(best.payload, method, std::move(encoded), params_json);
        best.store_pending = false;
    }
}

void offer_preconditioned(BundleBest& best, std::string_view method, ByteView preconditioned,
                          std::string_view params_json, const ZlibApi& api) {
    offer_encoded(best, method, deflate_raw(api, preconditioned, DEFLATE_STRATEGY_DEFAULT), params_json);
}

}  // namespace

std::string chunk_byte_shuffle_params(std::uint64_t original_size) {
    return "{\"original_size\":" + std::to_string(original_size) + ",\"word_size\":4}";
}

EncodedPayload encode_chunk_best(ByteView input, const ZlibApi& api) {
    std::string best_method(PAYLOAD_METHOD_STORE);
    std::size_t best_size = input.size();
    Bytes best_bytes;  // empty while STORE leads
    std::string best_params(PARAMS_EMPTY);

    // Smaller wins; at equal size the method name first in byte order.
    const auto beats_best = [&](std::string_view method, std::size_t size) {
        // Size and then name give a strict order over distinct methods, so the winner does not
        // depend on the order of the offers.
        return size < best_size || (size == best_size && method < std::string_view(best_method));
    };
    const auto offer = [&](std::string_view method, Bytes bytes, std::string params) {
        if (!beats_best(method, bytes.size())) return;
        best_method = std::string(method);
        best_size = bytes.size();
        best_bytes = std::move(bytes);
        best_params = std::move(params);
    };

    // The candidates, each built on its own; they are offered below in the order above.
    const bool try_shuffle = input.size() >= CHUNK_SHUFFLE_MIN_SIZE;
    // Each task writes its own slot, or the digest, and nothing else, so they need no lock. The
    // results are read only after parallel_for.
    Bytes candidates[4];
    std::string digest;
    // Task 4, the shuffled form, exists only when the count is 5, so an input below
    // CHUNK_SHUFFLE_MIN_SIZE never reaches the default case.
    parallel_for(try_shuffle ? 5 : 4, [&](std::size_t i) {
        switch (i) {
            case 0: candidates[0] = rle_encode(input); break;
            case 1: candidates[1] = deflate_raw(api, input, DEFLATE_STRATEGY_HUFFMAN_ONLY); break;
            case 2: candidates[2] = deflate_raw(api, input, DEFLATE_STRATEGY_DEFAULT); break;
            case 3: digest = sha256_hex_bytes(input); break;
            default:
                candidates[3] = deflate_raw(api, byte_shuffle(input, SHUFFLE_WORD_SIZE), DEFLATE_STRATEGY_DEFAULT);
                break;
        }
    });
    offer(PAYLOAD_METHOD_RLE, std::move(candidates[0]), std::string(PARAMS_EMPTY));
    offer(PAYLOAD_METHOD_RANGE0, std::move(candidates[1]), std::string(PARAMS_CHUNK_RANGE0));
    offer(PAYLOAD_METHOD_LZ_RANGE, std::move(candidates[2]), std::string(PARAMS_CHUNK_LZ_RANGE));
    if (try_shuffle) {
        Bytes shuffled = std::move(candidates[3]);
        // Decoding is the costly part, so it is left out for a candidate that would lose anyway.
        // When the round trip does not give back the input, the earlier best simply stands.
        if (beats_best(PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE, shuffled.size())) {
            const Bytes restored = decode_byte_shuffle_range(shuffled, input.size(), SHUFFLE_WORD_SIZE, api);
            // The form with four iterators compares lengths too, so a restored text of another
            // size counts as a mismatch and is not read past its end.
            if (std::equal(restored.begin(), restored.end(), input.begin(), input.end())) {
                offer(PAYLOAD_METHOD_BYTE_SHUFFLE_RANGE, std::move(shuffled), chunk_byte_shuffle_params(input.size()));
            }
        }
    }

    EncodedPayload result;
    result.method = std::move(best_method);
    // Tests the result's method because best_method has just been moved from. With STORE as the
    // winner best_bytes is still empty, so the input is copied here.
    if (result.method == PAYLOAD_METHOD_STORE) {
        result.bytes.assign(input.begin(), input.end());
    } else {
        result.bytes = std::move(best_bytes);
    }
    result.original_size = input.size();
    result.decoded_sha256 = std::move(digest);
    result.params_json = std::move(best_params);
    return result;
}

EncodedPayload encode_bundle_payload(ByteView input, bool store_forced, bool lz_range_forced,
                                     bool payload_preconditioners, const ZlibApi& api, std::string_view input_sha256) {
    // A digest handed in is used as given, without comparing it to the input; an empty one means
    // it is computed here.
    const auto digest_of_input = [&] {
        return input_sha256.empty() ? sha256_hex_bytes(input) : std::string(input_sha256);
    };
    // Tested first, so it takes precedence over lz_range_forced, and no compression is run.
    if (store_forced) return stored_payload(input, digest_of_input());

    BundleBest best;
    best.payload.method = std::string(PAYLOAD_METHOD_STORE);
    best.payload.original_size = input.size();

    // The plain deflate and, when asked for, the three preconditioned ones are built at the same
    // time; they are then weighed in this fixed order, exactly as one after the other.
    const bool preconditioned = payload_preconditioners && !input.empty() && !lz_range_forced;
    const bool delta16 = preconditioned && input.size() >= BUNDLE_DELTA16_MIN_SIZE;
    Bytes encoded[4];
    // The count selects a prefix of the cases: 2 runs the digest and the plain deflate, 3 adds the
    // byteplane form, and 5 adds both delta forms. The digest task touches only its own field of
    // the payload, which no other task reads or writes.
    parallel_for(preconditioned ? (delta16 ? 5 : 3) : 2, [&](std::size_t i) {
        switch (i) {
            case 0: best.payload.decoded_sha256 = digest_of_input(); break;
            case 1: encoded[0] = deflate_raw(api, input, DEFLATE_STRATEGY_DEFAULT); break;
            case 2:
                encoded[1] = deflate_raw(api, byte_shuffle(input, BYTEPLANE_WORD_SIZE), DEFLATE_STRATEGY_DEFAULT);
                break;
            case 3: encoded[2] = deflate_raw(api, delta16_byteplane(input, false), DEFLATE_STRATEGY_DEFAULT); break;
            default: encoded[3] = deflate_raw(api, delta16_byteplane(input, true), DEFLATE_STRATEGY_DEFAULT); break;
        }
    });

    // When forced, the deflated form is taken even if it is larger than the input. Otherwise it
    // must save more than BUNDLE_LZ_MARGIN, or STORE stays in the lead.
    if (lz_range_forced || encoded[0].size() + BUNDLE_LZ_MARGIN < input.size()) {
        take_candidate(best.payload, PAYLOAD_METHOD_LZ_RANGE, std::move(encoded[0]), PARAMS_BUNDLE_LZ_RANGE);
        best.store_pending = false;
    }
    if (preconditioned) {
        // Each offer is measured against the best so far, not against the input: with 1000 bytes
        // of input and an accepted plain deflate of 600, this one must undercut 600 by more than
        // the margin. Because of that margin the order of the offers can change the winner, so it
        // must stay fixed.
        offer_encoded(best, PAYLOAD_METHOD_BYTEPLANE2_RANGE, std::move(encoded[1]), PARAMS_BUNDLE_BYTEPLANE2);
        if (delta16) {
            offer_encoded(best, PAYLOAD_METHOD_DELTA16_BYTEPLANE_RANGE, std::move(encoded[2]), PARAMS_BUNDLE_DELTA16);
            offer_encoded(best, PAYLOAD_METHOD_ZIGZAG_DELTA16_BYTEPLANE_RANGE, std::move(encoded[3]),
                          PARAMS_BUNDLE_ZIGZAG_DELTA16);
        }
    }
    // The delayed STORE copy, needed only when no candidate was accepted.
    if (best.store_pending) best.payload.bytes.assign(input.begin(), input.end());
    // The explicit move is needed because a member of a local is not moved from implicitly on
    // return; without it the whole payload would be copied.
    return std::move(best.payload);
}

void keep_smaller_bundle_candidate(EncodedPayload& best, std::string_view method, ByteView preconditioned,
                                   std::string_view params_json, const ZlibApi& api) {
    // The payload passed in already holds its bytes, even under STORE, so nothing is pending and
    // its real byte count is the size to beat.
    BundleBest current{std::move(best), false};
    offer_preconditioned(current, method, preconditioned, params_json, api);
    // Puts back either the new candidate or the untouched old payload, since the call above moved
    // it out of best.
    best = std::move(current.payload);
}

}  // namespace vurn
