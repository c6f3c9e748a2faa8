#!/usr/bin/env python3
"""Writes the seed corpora under tests/fuzz/corpus/<target>/ from the kinds of
input the unit tests use. Run it again after changing a seed here; inputs the
fuzzers found are added to the corpus folders by hand and are not touched."""
import io
import json
import os
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def task(url, status="下载完成", **extra):
    t = {
        "Status": status,
        "SavePath": "D:\\下载\\张三_13800000000",
        "ErrorMsg": "01-02 03:04:05: 下载文件失败: \"x\"\n",
        "OrderInfo": {"OrderId": "O-1", "CurrentFC": 3, "TargetDate": "2024-05-01",
                      "ReferredDate": "2024-04-30", "CustomerName": "张三",
                      "CustomerPhone": "138", "BabyName": "宝宝", "TakeAddress": "门店<A>",
                      "SpShopName": "店&铺"},
        "ProductInfo": {"ID": 42, "Name": "相册", "Size": "10寸", "Sorting": 7,
                        "FileName": "O-1__3_7.zip", "Address": "地址"},
        "URL": url,
        "CreatedAt": "2024-05-01T10:20:30.123456789+08:00",
        "StartedAt": "0001-01-01T00:00:00Z",
        "FinishedAt": "2024-05-01T02:21:00Z",
        "FactoryDomain": "http://factory",
    }
    t.update(extra)
    return t


def task_list():
    put("task_list", "null", "null")
    put("task_list", "empty", "[]")
    put("task_list", "one", json.dumps([task("http://h/p/2024-05-01/O-1__3_7.zip?a=1&b=<2>")],
                                       ensure_ascii=False, indent=2))
    put("task_list", "two", json.dumps([task("http://h/a", "待下载"),
                                        task("http://h/b", "下载失败", Extra={"a": [1]})],
                                       ensure_ascii=False, indent=2))
    put("task_list", "escaped", '[{"URL":"http://h/a?x=1\\u0026y=\\u003c2\\u003e","Status":"\\ud83d\\ude00"}]')
    put("task_list", "wrong_type", '[{"OrderInfo": {"CurrentFC": "12"}}]')


def config_file():
    put("config_file", "defaults", json.dumps({
        "auto_start": False, "download_concurrent": 5, "download_day": "2024-05-01",
        "download_dir": "/srv/downloads", "download_speed_limit": 0,
        "factory_url": "http://127.0.0.1:8080"}, indent=2))
    put("config_file", "settings", json.dumps({
        "address_filename": "邮寄地址.txt", "address_format": "宝宝姓名：{Bbname}\n",
        "customer_folder_rule": "{Referreddate}{DS}{Wname}-{Wphone}", "download_concurrent": "20",
        "log_save_day": 30, "web_port": 8123, "download_speed_limit": 512.5,
        "Factory_URL": "http://x"}, ensure_ascii=False, indent=2))
    put("config_file", "odd_types", '{"download_concurrent": 1e3, "auto_start": "true", '
        '"download_speed_limit": -1, "factory_url": null}')
    put("config_file", "damaged", '{"factory_url": "http://x",')


def version_ini():
    put("version_ini", "plain", "version = 1.2.16\nfile_path: \"pkg/p.zip\"\n"
        "content=地址字段增加\\n其他BUG修复\nmd5=0123456789abcdef0123456789abcdef\nsha=ab\n")
    put("version_ini", "references", "\ufeff# update\nbase=http://u.invalid/files\n"
        "version=2.0.0\nfile_path=%(base)s/%(version)s/p.zip\n[other]\nx=1\n")
    put("version_ini", "cycle", "version=%(a)s\na=%(b)s\nb=%(a)s\nfile_path=p.zip\n")
    put("version_ini", "growing", "a=xx\nb=%(a)s%(a)s\nc=%(b)s%(b)s\nversion=%(c)s%(c)s\n"
        "file_path='p.zip'\n")
    put("version_ini", "unclosed", "version=1\n[section\n")


def factory_replies():
    order = {"id": 7, "itemnum": 2, "projectcount": 1, "itemname": "相册",
             "projectsname": "儿童", "orderId": "O-1", "sorting": 3, "itemsize": "10寸",
             "wname": "张三", "wphone": "13800000000", "mphone": "", "mname": "",
             "bbname": "宝宝", "sp_shop_name": "店", "take_takaddress": "k1",
             "address_sheng": "浙江", "address_shi": "杭州", "address_qu": "西湖",
             "address": "路1号", "currentfc": 2, "targetdate": "2024-05-01",
             "referreddate": "2024-04-30", "Urgent": 1}
    pickup = {"address": "门店", "address_sheng": "浙江", "address_shi": "杭州",
              "address_qu": "西湖", "address_phone": "0571", "address_name": "王"}
    lst = {"code": 200, "msg": "ok", "data": {"list": [order, {"id": -3}],
                                              "down_url": "http://127.0.0.1/packages",
                                              "take_address": {"k1": pickup}}}
    put("factory_replies", "order_list", b"\x00" + json.dumps(lst, ensure_ascii=False).encode())
    put("factory_replies", "order_list_first_value",
        b"\x80" + json.dumps(lst).encode() + b" <html>trailing</html>")
    put("factory_replies", "login", b"\x01" + json.dumps(
        {"code": 200, "msg": "登录成功", "data": {"token": "t0k", "user_info": {"id": 3, "username": "demo"}}},
        ensure_ascii=False).encode())
    put("factory_replies", "login_case", b"\x01" +
        '{"CoDe":7,"code":8,"MSG":"m","DATA":{"User_Info":{"ID":3,"UserName":"张"}}}'.encode())
    put("factory_replies", "check_login", b"\x82" + b'{"code":401,"msg":"x","data":{"user_info":null}}')
    put("factory_replies", "logout_trailing", b"\x83" + b' {"code":200,"msg":"ok"} trailing')
    put("factory_replies", "hello", b"\x84" + b'{"code":200,"data":{"msg":"hello","version":"3.1.0"}}')
    put("factory_replies", "wrong_type", b"\x00" + b'{"data":{"list":[{"id":"12"}]}}')


def zip_bytes(entries, flag_utf8=None):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, *mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            if mode:
                info.external_attr = mode[0] << 16
            z.writestr(info, data)
    return buf.getvalue()


def zip_archive():
    put("zip_archive", "plain", zip_bytes([("a.txt", b"hello\n"), ("photos/", b""),
                                           ("photos/1.jpg", os.urandom(300))]))
    put("zip_archive", "utf8_names", zip_bytes([("相册/照片.txt", "内容".encode())]))
    put("zip_archive", "outside", zip_bytes([("../evil.txt", b"x"), ("/abs.txt", b"y"),
                                             ("a/../../b.txt", b"z"), ("c:\\w.txt", b"w"),
                                             ("link/into.txt", b"through")]))
    put("zip_archive", "modes", zip_bytes([("setuid", b"#!/bin/sh\n", 0o104755),
                                           ("lnk", b"../sentinel", 0o120777),
                                           ("dir/", b"", 0o040000 | 0o700)]))
    put("zip_archive", "empty", zip_bytes([]))
    # An unflagged GBK name, as Chinese Windows archivers write it.
    raw = zip_bytes([("gbk.txt", b"g")])
    put("zip_archive", "gbk_name", raw.replace(b"gbk.txt", "照片.tx".encode("gbk")))
    stored = io.BytesIO()
    with zipfile.ZipFile(stored, "w", zipfile.ZIP_STORED) as z:
        z.writestr("s.txt", b"stored data")
    put("zip_archive", "stored", stored.getvalue())


def resume_headers():
    put("resume_headers", "resumable_etag",
        '200 1000 400\nAccept-Ranges: bytes\nETag: "abc"\n\n"abc"\n1000\n')
    put("resume_headers", "resumable_date",
        "200 -1 10\nAccept-Ranges: none, bytes\nLast-Modified: Wed, 01 May 2024 00:00:00 GMT\n\n"
        "Wed, 01 May 2024 00:00:00 GMT\n-1\n")
    put("resume_headers", "fitting_206",
        '206 600 400\nContent-Range: bytes 400-999/1000\nETag: "abc"\n\n"abc"\n1000\n')
    put("resume_headers", "encoded_206",
        '206 600 400\nContent-Range: bytes 400-999/1000\nContent-Encoding: gzip\n\n"abc"\n1000\n')
    put("resume_headers", "weak_etag", '200 1000 1\nAccept-Ranges: bytes\nETag: W/"a"\n\nW/"a"\nx\n')


def command_line():
    for name, args in {"none": ["quorvels"], "version": ["quorvels", "version"],
                       "versionlog": ["quorvels", "versionlog"], "help": ["quorvels", "help"],
                       "dash_help": ["quorvels", "--help=1"], "undefined": ["q", "-x", "version"],
                       "end_of_flags": ["q", "--", "-h"], "bad_syntax": ["q", "---x"],
                       "other": ["q", "start", "-h"]}.items():
        put("command_line", name, "\0".join(args))


def customer_folder():
    fields = ["张三", "13800000000", "O-1", "宝宝", "相册", "儿童", "10寸", "2024-05-01",
              "2024-04-30", "k1", "店", "妈妈", "13900000000", "浙江", "杭州", "西湖", "路1号",
              "2", "3", "1", "7", "42", "1"]
    rule = "{Referreddate}{DS}{Wname}-{Wphone}-{OrderId}-{Currentfc}"
    fmt = "宝宝姓名：{Bbname}\t妈妈手机：{Wphone}\t客户地址：{Sheng} {Shi} {Qu} {Address}"
    put("customer_folder", "default", "\n".join([rule, fmt] + fields))
    hostile = list(fields)
    hostile[0] = "../../etc"
    hostile[1] = "{OrderId}{DS}.."
    hostile[2] = "CON.txt"
    put("customer_folder", "hostile", "\n".join(["{Wname}/{Wphone}\\..\\..\\x{Urgent}", fmt] + hostile))
    put("customer_folder", "every_placeholder", "\n".join([
        "{Wname}{Wphone}{OrderId}{Currentfc}{Bbname}{Itemname}{ProjectsName}{Itemnum}"
        "{ProjectCount}{Itemsize}{Targetdate}{Referreddate}{Sorting}{DS}{TakeAddress}"
        "{SpShopName}{Id}{Urgent}", "{Mname}{Mphone}" + fmt] + fields))


def console_forms():
    settings = ("factory_url=http%3A%2F%2F127.0.0.1%3A8080&auto_start=on&download_dir=%2Fsrv%2Fdl"
                "&customer_folder_rule=%7BReferreddate%7D%7BDS%7D%7BWname%7D&download_concurrent=5"
                "&download_day=2024-05-01&log_save_day=30&address_format=%7BBbname%7D"
                "&address_filename=addr.txt&download_speed_limit=100")
    put("console_forms", "settings", "\x00" + settings)
    put("console_forms", "settings_forbidden", "\x00" + settings.replace("addr.txt", "a%2Fb"))
    put("console_forms", "settings_bad_utf8", "\x00" + settings + "&x=%FF%00")
    put("console_forms", "settings_concurrency", "\x00" + settings.replace("concurrent=5", "concurrent=21"))
    put("console_forms", "retry", "\x01url=http%3A%2F%2Fh%2Fp%2F2024-05-01%2FO-1__3_7.zip%3Fa%3D1")
    put("console_forms", "delete", "\x02url=http://h/a&url=second")
    put("console_forms", "open_path", "\x03path=folder")
    put("console_forms", "open_path_network", "\x03path=%5C%5Cserver%5Cshare")
    put("console_forms", "open_path_absolute", "\x03path=/tmp/..")


if __name__ == "__main__":
    task_list()
    config_file()
    version_ini()
    factory_replies()
    zip_archive()
    resume_headers()
    command_line()
    customer_folder()
    console_forms()
