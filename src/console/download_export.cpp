// GET /api/export-downloads: the downloads page's list as a CSV file, with
// the page's filters and search, in the page's order, with the page's columns.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/csv.h"
#include "console/internal.h"
#include "download/manager.h"
#include "support/time_format.h"

namespace quorvel::console {
namespace {

/// "YYYY-MM-DD hh:mm:ss" in local time, as the page shows times; empty for the zero time.
void LocalTime(download::TimePoint t, std::string& cell) {
  if (download::IsZeroTime(t)) return;
  cell = support::FormatLogTime(t);
  cell.resize(19);
}

/// One column as the page shows it: the listing's key the page sorts it by
/// (and names it by), its title, and its text for a task, written into an
/// empty `cell` (one buffer for every cell, so a row costs no allocations).
struct Column {
  std::string_view field;
  std::string_view title;
  void (*text)(const download::Task& task, const std::string& base, std::string& cell);
};

bool IsDone(const download::Task& t) { return t.Status == download::kStatusDone; }

// The page's data columns, left to right; the actions column holds no data.
constexpr Column kColumns[] = {
    {"referredDate", "送件日期",
     [](const download::Task& t, const std::string&, std::string& c) {
       c += t.OrderInfo.ReferredDate;
     }},
    {"orderId", "订单信息",
     [](const download::Task& t, const std::string&, std::string& c) {
       c += t.OrderInfo.OrderId;
       c += '-';
       c += std::to_string(t.OrderInfo.CurrentFC);
     }},
    {"spShopName", "选片店面",
     [](const download::Task& t, const std::string&, std::string& c) {
       c += t.OrderInfo.SpShopName;
     }},
    {"customerName", "客户信息",
     [](const download::Task& t, const std::string&, std::string& c) {
       c += t.OrderInfo.CustomerName;
       c += '(';
       c += t.OrderInfo.CustomerPhone;
       c += ')';
     }},
    {"productName", "产品",
     [](const download::Task& t, const std::string&, std::string& c) {
       c += t.ProductInfo.Name;
       c += '(';
       c += t.ProductInfo.Size;
       c += ')';
     }},
    {"status", "下载状态",
     [](const download::Task& t, const std::string&, std::string& c) {
       c += t.Status;
       if (t.Status == download::kStatusError) {
         c += ": ";
         c += t.ErrorMsg;
       }
     }},
    {"createdAt", "创建时间",
     [](const download::Task& t, const std::string&, std::string& c) {
       LocalTime(t.CreatedAt, c);
     }},
    {"finishedAt", "完成时间",
     [](const download::Task& t, const std::string&, std::string& c) {
       if (IsDone(t)) LocalTime(t.FinishedAt, c);
     }},
    {"savePath", "保存路径",
     [](const download::Task& t, const std::string& base, std::string& c) {
       if (IsDone(t)) c = ListedSavePath(t, base);
     }},
    {"fileURL", "下载地址",
     [](const download::Task& t, const std::string&, std::string& c) { c += t.URL; }},
};

/// The columns named in `list` (comma-separated keys, unknown ones passed
/// over), in the page's order; every column when none is named.
std::vector<const Column*> ChosenColumns(std::string_view list) {
  std::vector<const Column*> chosen;
  for (const Column& column : kColumns) {
    if (list.empty()) {
      chosen.push_back(&column);
      continue;
    }
    for (std::size_t start = 0; start <= list.size();) {
      const std::size_t end = std::min(list.find(',', start), list.size());
      if (list.substr(start, end - start) == column.field) {
        chosen.push_back(&column);
        break;
      }
      start = end + 1;
    }
  }
  if (chosen.empty()) {
    for (const Column& column : kColumns) chosen.push_back(&column);
  }
  return chosen;
}

/// The value the page's table sorts a row by: the listing's value of `field`.
std::optional<std::string> SortValue(const download::Task& t, std::string_view field) {
  if (field == "referredDate") return t.OrderInfo.ReferredDate;
  if (field == "orderId") return t.OrderInfo.OrderId;
  if (field == "spShopName") return t.OrderInfo.SpShopName;
  if (field == "customerName") return t.OrderInfo.CustomerName;
  if (field == "productName") return t.ProductInfo.Name;
  if (field == "status") return t.Status;
  if (field == "createdAt") return download::FormatTaskTime(t.CreatedAt);
  if (field == "finishedAt") return download::FormatTaskTime(t.FinishedAt);
  return std::nullopt;
}

/// The number a script reads from `text` (empty and blank text read as 0), or
/// nullopt when it reads none.
std::optional<double> ScriptNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return 0.0;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Digits or a point first: from_chars would also take "inf" and "nan".
  if (text.empty() || !((text.front() >= '0' && text.front() <= '9') || text.front() == '.')) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

/// The page table's comparison of two cell values: numbers (as a script reads
/// them) before other text and by value, an empty text before a number, other
/// text by its characters.
int CompareLikeThePage(const std::string& a, const std::string& b) {
  const std::optional<double> x = ScriptNumber(a);
  const std::optional<double> y = ScriptNumber(b);
  if (x && y) {
    if (!a.empty() && b.empty()) return 1;
    if (a.empty() && !b.empty()) return -1;
    return *x < *y ? -1 : (*y < *x ? 1 : 0);
  }
  if (x) return -1;
  if (y) return 1;
  return a < b ? -1 : (b < a ? 1 : 0);
}

/// RFC 5987 value characters; everything else is percent-encoded.
std::string EncodeHeaderValue(std::string_view text) {
  static constexpr std::string_view kPlain = "!#$&+-.^_`|~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
        kPlain.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> ExportDownloadsCsv(const download::Manager& manager,
                                            const httplib::Request& req) {
  const TaskFilter filter = TaskFilter::FromRequest(req);
  const std::vector<const Column*> columns = ChosenColumns(req.get_param_value("columns"));
  const std::string field = req.get_param_value("sort");
  const std::string direction = req.get_param_value("order");
  const bool sorted =
      (direction == "asc" || direction == "desc") && SortValue(download::Task{}, field).has_value();
  const std::string base = SavePathBase();

  // The file is made in pieces of whole rows, each well under the size the
  // allocator maps on its own: ten thousand rows are megabytes, and one
  // growing text would be copied and faulted in afresh at every doubling.
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::string> pieces(1);
  pieces.back().reserve(kPiece + 4096);
  pieces.back() += kUtf8Bom;
  {
    CsvWriter head(pieces.back());
    for (const Column* column : columns) head.Cell(column->title);
    head.EndRow();
  }
  // Rows are written as the tasks are visited, without copying the tasks:
  // straight into the file in the listing's order or, to be sorted, into
  // `rows` with each one's place and sort value.
  struct Placed {
    std::string key;
    std::size_t piece;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Placed> placed;
  std::vector<std::string> rows(1);
  std::vector<std::string>& target = sorted ? rows : pieces;
  std::string cell;
  std::optional<download::Manager::ListPlace> next;
  do {  // in the listing's batches, so the task list is never held for long
    next = manager.VisitTaskBatch(
        next, 500, [&](const download::Task& task, const download::Progress*) {
          if (!filter.Keeps(task)) return;
          if (target.back().size() >= kPiece) {
            target.emplace_back().reserve(kPiece + 4096);
          }
          std::string& piece = target.back();
          const std::size_t begin = piece.size();
          CsvWriter csv(piece);
          for (const Column* column : columns) {
            cell.clear();
            column->text(task, base, cell);
            csv.Cell(cell);
          }
          csv.EndRow();
          if (sorted)
            placed.push_back({*SortValue(task, field), target.size() - 1, begin, piece.size()});
        });
  } while (next);
  if (!sorted) return pieces;

  // The page sorts the rows it loaded (newest first) by one column: ascending
  // is a stable sort, descending that order reversed.
  std::vector<std::size_t> order(placed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return CompareLikeThePage(placed[a].key, placed[b].key) < 0;
  });
  if (direction == "desc") std::reverse(order.begin(), order.end());
  for (const std::size_t i : order) {
    const Placed& row = placed[i];
    if (pieces.back().size() >= kPiece) pieces.emplace_back().reserve(kPiece + 4096);
    pieces.back().append(rows[row.piece], row.begin, row.end - row.begin);
  }
  return pieces;
}

void HandleExportDownloads(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto manager = GetManager(ctx);
  if (!manager) {
    ReplyStarting(ctx, res);
    return;
  }
  const std::string date = support::FormatDate(std::chrono::system_clock::now());
  res.set_header("Content-Disposition", "attachment; filename=\"download-tasks-" + date +
                                            ".csv\"; filename*=UTF-8''" +
                                            EncodeHeaderValue("下载任务-" + date + ".csv"));
  // Personal data: kept out of every cache.
  res.set_header("Cache-Control", "no-store");
  res.status = 200;
  // Sent piece by piece, without joining the pieces into one text.
  auto pieces = std::make_shared<std::vector<std::string>>(ExportDownloadsCsv(*manager, req));
  std::size_t size = 0;
  for (const std::string& piece : *pieces) size += piece.size();
  res.set_content_provider(
      size, "text/csv; charset=utf-8",
      [pieces, at = std::size_t{0}, start = std::size_t{0}](std::size_t offset, std::size_t length,
                                                            httplib::DataSink& sink) mutable {
        // Asked for in order (a byte range may start anywhere); `start` is
        // where piece `at` begins in the file.
        if (offset < start) at = start = 0;
        while (at < pieces->size() && offset >= start + (*pieces)[at].size()) {
          start += (*pieces)[at].size();
          ++at;
        }
        if (at == pieces->size()) return false;
        const std::string& piece = (*pieces)[at];
        const std::size_t from = offset - start;
        return sink.write(piece.data() + from, std::min(length, piece.size() - from));
      });
}

}  // namespace quorvel::console
