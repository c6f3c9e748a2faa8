// A download task: the order line and package it downloads, where it goes,
// its status and its times. Tasks are plain values, copied in and out of the
// manager's list, written to tasks.json (task_file.h) and shown by the listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/time_format.h"

namespace quorvel::download {

// Status texts; every test of a status compares the whole text.
inline constexpr std::string_view kStatusWaiting = "待下载";
inline constexpr std::string_view kStatusDownloading = "下载中";
inline constexpr std::string_view kStatusDone = "下载完成";
inline constexpr std::string_view kStatusError = "错误";

/// The ErrorMsg given to every unfinished task found in the task file at start.
inline constexpr std::string_view kResetMessage = "程序意外退出，任务重置";

using TimePoint = support::TimePoint;

/// The unset time. Written as "0001-01-01T00:00:00Z" (the system clock cannot
/// hold year 1, so the epoch value stands for it in memory).
inline constexpr TimePoint kZeroTime{};
[[nodiscard]] inline bool IsZeroTime(TimePoint t) { return t == kZeroTime; }

/// A time as the task file and the task listing write it: RFC 3339 in local time
/// with its numeric offset, or "0001-01-01T00:00:00Z" for the zero time.
[[nodiscard]] std::string FormatTaskTime(TimePoint t);

struct OrderInfo {
  std::string OrderId;
  std::int64_t CurrentFC = 0;
  std::string TargetDate;
  std::string ReferredDate;
  std::string CustomerName;
  std::string CustomerPhone;
  std::string BabyName;
  std::string TakeAddress;
  std::string SpShopName;

  bool operator==(const OrderInfo&) const = default;
};

struct ProductInfo {
  std::int64_t ID = 0;
  std::string Name;
  std::string Size;
  std::int64_t Sorting = 0;
  /// The package's file name, ending in ".zip"; it is received as FileName + ".tmp".
  std::string FileName;
  std::string Address;

  bool operator==(const ProductInfo&) const = default;
};

struct Task {
  std::string Status;
  /// The customer folder; may be relative to the working directory.
  std::string SavePath;
  /// The last failure's text; a retry or a later success leaves it as it is.
  std::string ErrorMsg;
  download::OrderInfo OrderInfo;
  download::ProductInfo ProductInfo;
  /// The package address and the task's identity in the list.
  std::string URL;
  TimePoint CreatedAt = kZeroTime;
  TimePoint StartedAt = kZeroTime;
  TimePoint FinishedAt = kZeroTime;
  /// factory_url when the task was created; its download-log call goes there.
  std::string FactoryDomain;

  bool operator==(const Task&) const = default;
};

}  // namespace quorvel::download
