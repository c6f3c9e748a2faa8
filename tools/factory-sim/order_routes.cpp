// Order lists and download reports: getList (generated or overridden lines, the
// package address, the pickup points) and downLog, with their test hooks.
#include "server_impl.h"
#include "support/time_format.h"

namespace quorvel::factorysim {

namespace {

// Limits the difference between the two dates, and both ends are listed: a difference of 400 is
// accepted and covers 401 dates.
constexpr int kMaxListDays = 400;

// The keys are the interface's own spelling, mixed case included ("orderId", "Urgent"), so they
// must not be made uniform. With id_as_text, an id of 17 goes out as "17"; no other member changes
// its type.
json LineJson(const OrderLine& l, bool id_as_text) {
  json j;
  if (id_as_text) {
    j["id"] = std::to_string(l.id);
  } else {
    j["id"] = l.id;
  }
  j["itemnum"] = l.itemnum;
  j["projectcount"] = l.projectcount;
  j["itemname"] = l.itemname;
  j["projectsname"] = l.projectsname;
  j["orderId"] = l.order_id;
  j["sorting"] = l.sorting;
  j["itemsize"] = l.itemsize;
  j["wname"] = l.wname;
  j["wphone"] = l.wphone;
  j["mphone"] = l.mphone;
  j["mname"] = l.mname;
  j["bbname"] = l.bbname;
  j["sp_shop_name"] = l.sp_shop_name;
  j["take_takaddress"] = l.take_takaddress;
  j["address_sheng"] = l.address_sheng;
  j["address_shi"] = l.address_shi;
  j["address_qu"] = l.address_qu;
  j["address"] = l.address;
  j["currentfc"] = l.currentfc;
  j["targetdate"] = l.targetdate;
  j["referreddate"] = l.referreddate;
  j["Urgent"] = l.urgent;
  return j;
}

// The point's key is not part of the object; GetList uses it as the member name under which this
// object is stored.
json PointJson(const PickupPoint& p) {
  json j;
  j["address"] = p.address;
  j["address_sheng"] = p.address_sheng;
  j["address_shi"] = p.address_shi;
  j["address_qu"] = p.address_qu;
  j["address_phone"] = p.address_phone;
  j["address_name"] = p.address_name;
  return j;
}

}  // namespace

// An address set with SetDownUrl wins; setting an empty one brings back the server's own address.
std::string Server::Impl::DownUrl() const {
  platform::MutexLock lock(mu);
  if (!down_url_override.empty()) return down_url_override;
  return "http://127.0.0.1:" + std::to_string(port) + "/packages";
}

// Gives the first date that has orders, or nothing when days is 0 and orders are not limited to a
// window. With 3 days and today the 10th, the result is the 8th, so that today is the last of the
// three. Today is read on each call, so this default window moves on at midnight.
std::optional<std::chrono::year_month_day> Server::Impl::FirstDay() const {
  if (options.days <= 0) return std::nullopt;
  if (auto d = support::ParseDate(options.first_day)) return d;
  const auto today = support::LocalDate(support::Clock::now());
  return std::chrono::year_month_day(std::chrono::sys_days(today) -
                                     std::chrono::days(options.days - 1));
}

// Orders set by a test come first and are not bound by the window, so SetOrders also works for a
// date outside it, and an empty list there means a day without orders. Otherwise the lines are
// generated anew from the options and the date.
std::vector<OrderLine> Server::Impl::Orders(std::chrono::year_month_day date) const {
  const std::string text = support::FormatDate(date);
  {
    platform::MutexLock lock(mu);
    // The copy for the caller is made while mu is held, so a SetOrders at the same time cannot
    // change it halfway.
    if (auto it = order_overrides.find(text); it != order_overrides.end()) return it->second;
  }
  if (auto first = FirstDay()) {
    const auto from = std::chrono::sys_days(*first);
    const auto day = std::chrono::sys_days(date);
    // The window includes its first day and excludes the day after its last: from the 1st with 3
    // days, the 3rd passes and the 4th gets no orders.
    if (day < from || day >= from + std::chrono::days(options.days)) return {};
  }
  detail::OrderShape shape{options.seed, options.orders_per_day, options.min_lines_per_order,
                           options.max_lines_per_order};
  return detail::GenerateOrders(shape, date);
}

json Server::Impl::GetList(const detail::HttpRequest& req) {
  if (TokenOwner(TokenOf(req)).empty()) return Reply(401, "登录已过期，请重新登录");
  auto body = ParseBody(req.body);
  if (!body) return Reply(400, "参数错误");
  const auto start = support::ParseDate(TextMember(*body, "start_time"));
  const auto end = support::ParseDate(TextMember(*body, "end_time"));
  if (!start || !end) return Reply(400, "日期格式错误");
  const auto from = std::chrono::sys_days(*start);
  const auto to = std::chrono::sys_days(*end);
  // A start after the end gives a negative difference and passes; the loop below then never runs
  // and the reply carries an empty list.
  if (to - from > std::chrono::days(kMaxListDays)) return Reply(400, "日期范围过大");

  // Read once, so all ids in one reply have the same type even if the fault is switched meanwhile.
  const bool id_as_text = Has(Fault::kWrongType);
  json list = json::array();
  for (auto day = from; day <= to; day += std::chrono::days(1)) {
    for (const auto& line : Orders(std::chrono::year_month_day(day))) {
      list.push_back(LineJson(line, id_as_text));
    }
  }
  json reply = Reply(200, "success");
  reply["data"]["list"] = std::move(list);
  reply["data"]["down_url"] = DownUrl();
  if (Has(Fault::kTakeAddressArray)) {
    // Under this fault the points come as an empty array instead of an object keyed by point.
    reply["data"]["take_address"] = json::array();
  } else {
    json points = json::object();
    for (const auto& p : detail::StandardPickupPoints()) points[p.key] = PointJson(p);
    reply["data"]["take_address"] = std::move(points);
  }
  return reply;
}

// Records the call whatever the answer will be, so DownLogs also shows calls with a bad token or a
// body that does not parse. A number 17 is kept as the text "17" with fdid_is_string false; the
// string "17" gives the same text with true.
json Server::Impl::DownLog(const detail::HttpRequest& req) {
  DownLogCall call;
  call.token = TokenOf(req);
  call.body = req.body;
  if (auto body = ParseBody(req.body)) {
    if (auto it = body->find("fdid"); it != body->end()) {
      call.fdid_is_string = it->is_string();
      call.fdid = call.fdid_is_string ? it->get<std::string>() : it->dump();
    }
  }
  // Has to be worked out before the block below: TokenOwner locks mu itself, and call is moved
  // from there.
  const bool valid = !TokenOwner(call.token).empty();
  {
    platform::MutexLock lock(mu);
    down_logs.push_back(std::move(call));
  }
  return valid ? Reply(200, "success") : Reply(401, "登录已过期，请重新登录");
}

// A date that does not parse gives an empty list, just like a date without orders.
std::vector<OrderLine> Server::OrdersFor(std::string_view date) const {
  auto d = support::ParseDate(date);
  return d ? impl_->Orders(*d) : std::vector<OrderLine>{};
}

// Replaces all lines of that date. The text is used as the key unchanged, so it must be spelled as
// FormatDate writes dates, or Orders will not find it.
void Server::SetOrders(std::string_view date, std::vector<OrderLine> lines) {
  platform::MutexLock lock(impl_->mu);
  impl_->order_overrides[std::string(date)] = std::move(lines);
}

std::vector<PickupPoint> Server::PickupPoints() const { return detail::StandardPickupPoints(); }

std::string Server::down_url() const { return impl_->DownUrl(); }

void Server::SetDownUrl(std::string url) {
  platform::MutexLock lock(impl_->mu);
  impl_->down_url_override = std::move(url);
}

std::vector<DownLogCall> Server::DownLogs() const {
  platform::MutexLock lock(impl_->mu);
  return impl_->down_logs;
}

}  // namespace quorvel::factorysim
