// Generator of delta fan-out archives: JSON-manifest archives of a few kilobytes whose delta chunks
// each restore megabytes by copying their base whole (a residual that changes nothing deflates to a
// dozen bytes), chained one on another or fanned out from one base, under files that declare any
// size. Every digest is sealed to agree, so only the sizes tell a reader what the work will cost.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../format/archive_fixtures.hpp"
#include "format/byte_encodings.hpp"
#include "format/deflate.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"

namespace vurn::hostile {

class DeltaFanOut {
public:
    // The root chunk: `link_size` zero bytes, deflated.
    explicit DeltaFanOut(std::uint32_t link_size) : link_size_(link_size) {
        const Bytes zeros(link_size, 0);
        root_ = builder_.add_chunk("LZ_RANGE", zeros);
        link_digest_ = sha256_hex_bytes(zeros);
    }

    std::uint64_t root() const { return root_; }
    std::uint32_t link_size() const { return link_size_; }

    // A delta chunk on `base` restoring `size` zero bytes (by default a whole link): the base is all
    // zeros, so the residual lists no change.
    std::uint64_t add_link(std::uint64_t base) { return add_link(base, link_size_); }
    std::uint64_t add_link(std::uint64_t base, std::uint32_t size) {
        Bytes residual;
        put_u32le(residual, size);
        put_u32le(residual, 0);
        const ZlibBinding zlib;
        const Bytes stream = deflate_raw(zlib, residual, DEFLATE_STRATEGY_DEFAULT);
        const std::uint64_t id = builder_.add_chunk(builder_.add_stream("DELTA_BASE_RESIDUAL", stream, {}, Json(base)));
        const std::string digest = size == link_size_ ? link_digest_ : sha256_hex_bytes(Bytes(size, 0));
        streams_.push_back({id, size, digest});
        return id;
    }

    // `count` links, each on the one before, the first on `base`; their ids in chain order.
    std::vector<std::uint64_t> add_chain(std::uint64_t base, std::size_t count) {
        std::vector<std::uint64_t> ids;
        for (std::size_t i = 0; i < count; ++i) ids.push_back(base = add_link(base));
        return ids;
    }

    // A file listing the chunks and recording `size` bytes. Its digest is that of what a reader
    // that cuts the chunks to the recorded size, or leaves them short of it, would restore: the
    // first min(size, their total) bytes, all zero.
    void add_file(const std::string& path, const std::vector<std::uint64_t>& chunk_ids, std::uint64_t size) {
        std::uint64_t total = 0;
        for (const std::uint64_t id : chunk_ids) total += id == root_ ? link_size_ : size_of(id);
        const std::uint64_t restored = std::min(size, total);
        Sha256Context context;
        const Bytes zeros(std::min<std::uint64_t>(restored, std::uint64_t{1} << 20), 0);
        for (std::uint64_t left = restored; left > 0;) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
            sha256_update(context, zeros.data(), step);
            left -= step;
        }
        const Sha256Digest digest = sha256_final(context);
        builder_.add_chunked_file(path, {}, chunk_ids);
        files_.push_back({path, size, restored, to_hex(digest.data(), digest.size())});
    }

    // The archive with every size and digest sealed to agree.
    void write(const std::filesystem::path& archive) const {
        Json doc = builder_.manifest();
        for (const LinkStream& link : streams_) {
            JsonObject& stream = testing::stream_at(doc, link.chunk_id);  // a link's stream id is its chunk id
            stream["uncompressed_logical_byte_count"] = Json(std::uint64_t{link.size});
            stream["decoded_sha256"] = Json(link.digest);
        }
        std::vector<std::pair<std::string, const FileRow*>> by_path;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            JsonObject& file = testing::file_at(doc, i);
            file["original_file_size"] = Json(files_[i].recorded);
            file["file_sha256"] = Json(files_[i].digest);
            by_path.emplace_back(files_[i].path, &files_[i]);
        }
        std::sort(by_path.begin(), by_path.end());
        std::vector<DatasetDigestRow> rows;
        for (const auto& [path, row] : by_path) rows.push_back({row->path, row->restored, row->digest});
        json_as_object(doc)["sha256_original"] = Json(dataset_sha256_from_digests(rows));
        builder_.write_with(archive, doc);
    }

private:
    struct LinkStream {
        std::uint64_t chunk_id;
        std::uint32_t size;
        std::string digest;
    };
    struct FileRow {
        std::string path;
        std::uint64_t recorded;  // what the file entry declares
        std::uint64_t restored;  // what its chunks hold, cut to that
        std::string digest;      // of the restored bytes
    };

    std::uint64_t size_of(std::uint64_t chunk_id) const {
        for (const LinkStream& link : streams_)
            if (link.chunk_id == chunk_id) return link.size;
        return 0;
    }

    std::uint32_t link_size_;
    testing::ArchiveBuilder builder_;
    std::uint64_t root_ = 0;
    std::string link_digest_;
    std::vector<LinkStream> streams_;
    std::vector<FileRow> files_;
};

}  // namespace vurn::hostile
