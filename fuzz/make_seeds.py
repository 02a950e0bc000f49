#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/, one small file per case,
named after what it holds. Each target's source file describes the layout of its input; the
layouts below follow them. Run it again after changing a layout; the folders are replaced.

    fuzz/make_seeds.py
"""

import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from harness import vostrel_codec  # noqa: E402

# The unit tests' small matching pair (tests/fakes/test_keys.h): the fuzz targets decode with its
# decoding half, so secure seeds are encoded with this half.
TEST_ENCODING = [(143, 7), (187, 3), (209, 7), (221, 5), (247, 5)]


def u16(value):
    return struct.pack(">H", value & 0xFFFF)


def u32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def secure(code, argument, port):
    return vostrel_codec.encode(TEST_ENCODING, code, argument, port).encode("ascii")


def zero_joined(*arguments):
    return b"\0".join(a.encode("latin-1") if isinstance(a, str) else a for a in arguments)


def connection_handler():
    keys, script, redundant, closed, encoded = 0x01, 0x02, 0x04, 0x20, 0x40
    card1, card2, other = 0 << 3, 1 << 3, 2 << 3
    # The second byte: the arbitration's answer in bits 0-2, the ALLOWED_SENDERS= list in 3-4.
    every_peer, card1_only, nobody = 1 << 3, 2 << 3, 3 << 3
    drill_script, drill_fails = 1 << 6, 1 << 7

    def raw(flags, text, port=40000, arbitration=0):
        return bytes([flags, arbitration]) + u16(port) + text

    def fields(flags, code, argument, port=49153, arbitration=0):
        # The target adds 1 to each byte modulo 127, so each character is sent as its code less 1.
        plain = bytes((ord(c) - 1) % 127 for c in code + argument)
        return bytes([flags | encoded, arbitration]) + u16(port) + plain

    normal = keys | script | other
    return {
        "plain_command": raw(normal, b"NPS00010001\0"),
        "plain_command_more_text": raw(normal, b"NPS00010001 and more\0"),
        "secure_word_sent_plain": raw(normal, b"NPS01010101\0"),
        "secure_word_with_40_blanks": raw(normal, b"NPS01010101" + b" " * 40 + b"\0"),
        "no_zero_byte": raw(normal, b"NPS00010001"),
        "unknown_text": raw(normal, b"NPS00020001\0"),
        "one_byte": raw(normal, b"N"),
        "silent_peer": raw(normal, b""),
        "closed_peer": raw(normal | closed, b""),
        "over_64_bytes": raw(normal, b"NPS00010001" + b"x" * 60),
        "script_missing": raw(keys | other, b"NPS00010001\0"),
        "secure_shutdown_port_49153": raw(normal, secure("0101", "0101", 49153) + b"\0", 49153),
        "secure_shutdown_uppercase": raw(normal, secure("0101", "0101", 40002).upper() + b"\0", 40002),
        "secure_card_command": raw(normal, secure("4000", "0000", 40001) + b"\0", 40001),
        "secure_without_keys": raw(script | other, secure("0101", "0101", 40000) + b"\0"),
        "secure_other_ports_entry": raw(normal, secure("0101", "0101", 40000) + b"\0", 40001),
        "redundant_card1_held": raw(normal & ~other | card1 | redundant, b"NPS00010001\0", 40000, 2),
        "redundant_card2_started": raw(keys | script | card2 | redundant, b"NPS00010001\0", 40000, 0),
        "redundant_other_host": raw(normal | redundant, b"NPS00010001\0"),
        "encoded_shutdown": fields(normal, "0101", "0101"),
        "encoded_plain_word": fields(normal, "0001", "0001"),
        "encoded_card_command": fields(normal, "10DE", "0000"),
        "socket_calls_fail": raw(normal | 0x80, b"NPS00010001\0"),
        "senders_listed": raw(normal, b"NPS00010001\0", arbitration=every_peer),
        "sender_refused": raw(normal, b"NPS00010001\0", arbitration=card1_only),
        "card1_allowed_redundant": raw(keys | script | card1 | redundant, b"NPS00010001\0",
                                       arbitration=card1_only),
        "card2_refused_redundant": raw(keys | script | card2 | redundant, b"NPS00010001\0",
                                       arbitration=card1_only),
        "secure_from_refused": raw(normal, secure("0101", "0101", 49153) + b"\0", 49153,
                                   arbitration=nobody),
        # The drill request; the second byte's bit 6 puts a drill script there, bit 7 makes it
        # exit with 3.
        "drill": raw(normal, b"NPSDRILL\0", arbitration=drill_script),
        "drill_script_fails": raw(normal, b"NPSDRILL\0",
                                  arbitration=drill_script | drill_fails),
        "drill_without_shutdown_script": raw(keys | other, b"NPSDRILL\0"),
        "drill_redundant_card2_refused": raw(keys | script | card1 | redundant, b"NPSDRILL\0",
                                             arbitration=card1_only | 2),
        "drill_text_goes_on": raw(normal, b"NPSDRILL more\0"),
    }


def secure_round_trip():
    test_pair, shipped_pair, made_pair, raw_mode = 0, 1, 2, 4
    made = bytes([3, 17]) + u16(7) + u32(0) + u32(0)  # 13 x 19 ... chosen by index, small exponents
    made_large = bytes([40, 41]) + u16(65521) + u32(0xFFFFFFFF) + u32(0x12345678)

    def case(choice, port, entry, payload):
        return bytes([choice]) + u16(port) + entry + payload

    return {
        "shutdown_fields_test_pair": case(test_pair, 49153, made, b"/0/0/0/0"),
        "card_fields_shipped_pair": case(shipped_pair, 7006, made, b"0/CD////"),
        "made_pair_small": case(made_pair, 12345, made, b"ABCDabcd"),
        "made_pair_large_exponents": case(made_pair, 65535, made_large, b"~~~~\x7f\x7f\x7f\x7f"),
        "raw_fields_and_text": case(raw_mode, 40000, made,
                                    zero_joined("0101", "0101", secure("0101", "0101", 40000))),
        "raw_long_fields": case(raw_mode, 1, made, zero_joined("A" * 31, "\xff" * 31, "NPS" + "0" * 48)),
        "raw_odd_groups": case(raw_mode, 2, made,
                               zero_joined("01", "", "NPS-fff+0x1 0X1f" + "ffff" * 8 + "abc")),
    }


def config_loader():
    full = (
        "# Vostrel.conf\n"
        "PORT=8000\n"
        "IP_ADDR=192.0.2.10\n"
        "REDUNDANT=ENABLE  # two units\n"
        "REDUNDANT_UPS1=192.0.2.21\n"
        "REDUNDANT_UPS2=192.0.2.22\n"
        "UPS1_COMMUNITY=public\n"
        "UPS2_COMMUNITY=averyveryverylongcommunity\n"
        "SNMP_GET_RETRY=3\n"
        "SNMP_GET_TIMEOUT=4\n"
        "SCRIPT_DELAY_TIME=90\n"
        "FORCRE_SHUTDOWN_TIME=120\n"
        "FORCE_SHUTDOWN_TIME=5\n"
        "REDUNDANT_UPS_OFF=ENABLED\n"
        "REDUNDANT_UPS_OFF_DELAY=2\n"
        "UPS_AUTO_RESTART=disable\n"
    )
    return {
        "every_key": full.encode(),
        "every_key_crlf": full.replace("\n", "\r\n").encode(),
        "numbers_out_of_range": b"PORT=99999999999\nSNMP_GET_TIMEOUT=2147484\n"
                                b"SCRIPT_DELAY_TIME=-2147483649\nSNMP_GET_RETRY=-1\n",
        "keys_without_values": b"PORT=\nIP_ADDR=\nREDUNDANT=\nSNMP_GET_TIMEOUT=  x\n",
        "not_keys": b" PORT=1\nport=2\nPORT 3\nREDUNDANT_UPS=4\n",
        "long_line_pieces": b"#" + b"x" * 258 + b"PORT=9000\n" + b"IP_ADDR=" + b"1" * 300 + b"\n",
        "value_with_zero_byte": b"IP_ADDR=10.0\x00.0.1\nPORT=7\x0080\n",
        "last_line_without_end": b"PORT=8000\nREDUNDANT=ENABLE",
    }


def agent_options():
    return {
        "installed": zero_joined("/opt/vostrel/vostrel", "-t:10", "-p:5769"),
        "later_wins": zero_joined("vostrel", "-p:1", "-p:2", "-t:3", "-t:x"),
        "no_numbers": zero_joined("vostrel", "-p:", "-t: +", "-p:-"),
        "saturating": zero_joined("vostrel", "-p:99999999999999", "-t:-99999999999"),
        "program_path_is_an_option": zero_joined("-p:42"),
        "blanks_and_signs": zero_joined("vostrel", "-p:  +17x", "-t:\t-5"),
    }


def sender_arguments():
    def line(*arguments, fails=False):
        return bytes([1 if fails else 0]) + zero_joined(*arguments)

    return {
        "plain_service": line("10.0.0.5", "7006"),
        "secure_service": line("10.0.0.5", "7006", "-SC"),
        "secure_service_lower_case": line("10.0.0.5", "7006", "-sc"),
        "no_arguments": bytes([0]),
        "card_c": line("-c", "-i", "10.0.0.5"),
        "card_schedule_delay": line("-i", "10.0.0.5", "-t", "9", "-d", "150", "-schedule"),
        "card_s_hour_minute": line("-i", "10.0.0.5", "-d", "5", "-s", "10:01"),
        "card_s_weekday": line("-i", "10.0.0.5", "-s", "Monday-10:00"),
        "card_s_full_date": line("-i", "10.0.0.5", "-s", "2024/07/01-08:30"),
        "card_s_minutes_reserved": line("-i", "10.0.0.5", "-s", "65535"),
        "card_s_eats_option": line("-d", "3", "-s", "-i", "10.0.0.5"),
        "card_port_wraps": line("-ip", "10.0.0.5", "-p", "70000", "-cancel"),
        "card_s_conversion_fails": line("-i", "10.0.0.5", "-s", "10:01", fails=True),
        "long_address": line("1234567890123456789", "1"),
        "drill": line("-i", "127.0.0.1", "-drill"),
        "drill_then_card_command": line("-i", "10.0.0.5", "-drill", "-c"),
        "drill_timeout_not_a_number": line("-i", "10.0.0.5", "-t", "abc", "-p", "7100", "-drill"),
        "drills_is_a_delay": line("-i", "10.0.0.5", "-drills", "-c"),
    }


def key_file():
    table = (
        "# agent key table (made-up values, not a working pair)\n"
        "\n"
        "3 5183 7919\n"
        "  0\t4097  1031\n"
        "# a comment between entries\n"
        "1 9991 2221\n"
        "4 65536 4294967295\n"
        "2 131 1\n"
    )
    lines = table.splitlines(True)
    return {
        "valid": table.encode(),
        "valid_crlf_no_last_end": table.replace("\n", "\r\n").rstrip("\r\n").encode(),
        "duplicate_index": (table + "2 4097 3\n").encode(),
        "missing_index": "".join(line for line in lines if not line.startswith("1 ")).encode(),
        "modulus_too_small": table.replace("2 131 1", "2 130 1").encode(),
        "signed_and_hex": table.replace("1 9991 2221", "1 +9991 0x8ad").encode(),
        "trailing_comment": table.replace("1 9991 2221", "1 9991 2221 # no").encode(),
        "zero_exponent": table.replace("2 131 1", "2 131 0").encode(),
        "eleven_digits_on_line_ten": ("\n" * 9 + table.replace("1 9991 2221", "1 9991 04294967295")).encode(),
        "empty": b"",
    }


def restore_time():
    def at(text, year=2024, month=6, day=5, hour=10, minute=0, second=30, zone_hours=9, delay=-1,
           fails=False):
        zone = int(zone_hours * 4) + 56
        return (bytes([1 if fails else 0]) + u16(year - 1971) +
                bytes([month - 1, day - 1, hour, minute, second, zone]) + u16(delay) + text.encode())

    return {
        "hour_minute_next_minute": at("10:01"),
        "hour_minute_now_is_past": at("10:00"),
        "day_31_in_june": at("31-10:00"),
        "month_day_unchecked_colon": at("12/15-10x00"),
        "month_day_70_days": at("08/14-10:00"),
        "weekday_short": at("mon-10:00", delay=5),
        "weekday_long_today_past": at("Wednesday-09:00"),
        "weekday_shape_of_day": at("mo-10:00"),
        "full_date_ahead": at("2024/07/01-08:30"),
        "full_date_past": at("2020/01/01-00:00"),
        "full_date_year_end": at("2025/01/01-00:00", month=12, day=31, hour=23, minute=59),
        "minutes": at("60", delay=3),
        "minutes_reserved": at("65535"),
        "minutes_long": at("123456"),
        "minutes_negative": at("-5"),
        "conversion_fails": at("10:01", fails=True),
        "zone_west": at("23:59", zone_hours=-11.25, hour=23, minute=59, second=0),
    }


def sender_reply():
    data, closed, error, timeout, long_delay = 0, 1, 2, 3, 4

    def run(steps, flags=0, seconds=4, port=49153, tick=1000):
        out = bytes([flags]) + u32(seconds) + u16(port) + u32(tick)
        for kind, delay, *payload in steps:
            out += bytes([kind]) + (u16(delay) if kind & long_delay else bytes([delay]))
            if kind & 3 == data:
                out += bytes([len(payload[0])]) + payload[0]
        return out

    return {
        "plain_ok": run([(data, 1, b"OK\0"), (closed, 0)]),
        "secure_ok": run([(data, 1, b"OK\0"), (closed, 0)], flags=1),
        "secure_port_unknown": run([(data, 0, b"OK"), (closed, 0)], flags=3),
        "secure_no_keys": run([], flags=5),
        "short_send": run([], flags=0x58),
        "okay_counts": run([(data, 0, b"OKAY"), (closed, 0)]),
        "split_reply_last_piece_judged": run([(data, 0, b"OK"), (data, 0, b"NG"), (closed, 0)]),
        "cmd_error": run([(data, 0, b"CMD_ERROR\0"), (closed, 0)]),
        "error_after_ok": run([(data, 0, b"OK"), (error, 5)]),
        "silent_peer": run([(timeout, 0)], seconds=1),
        "slow_pieces_pass_deadline": run([(data | long_delay, 40, b"O"), (data, 1, b"OK")], seconds=2),
        "error_within_slack_of_deadline": run([(data | long_delay, 62, b"OK"), (error, 21)], seconds=4),
        "tick_count_wraps": run([(data, 200, b"OK"), (closed, 0)], tick=0xFFFFFF00),
        "huge_timeout": run([(data, 0, b"OK"), (closed, 0)], seconds=0x7FFFFFFF),
        "negative_timeout": run([(timeout, 0)], seconds=-1),
        "long_piece": run([(data, 0, b"OK" + b"x" * 70), (closed, 0)]),
    }


def output_source_query():
    answered, no_answer, receive_failed = 0, 4, 7
    # The request-id's stand-in in a datagram: the target writes the query's request-id there.
    the_id = b"\xde\xad\xbe\xef"

    def query(outcome, datagrams=(), enterprise=4550, timeout=5000, port=b"161",
              community=b"public", request_id=0x4A3B2C1D):
        if isinstance(port, int):
            port_part = bytes([1]) + u32(port)
        else:
            port_part = bytes([0]) + port + b"\0"
        return (bytes([outcome]) + u32(enterprise) + u32(timeout) + u32(request_id) + port_part
                + community + b"\0" + b"".join(u16(len(d)) + d for d in datagrams))

    def tlv(tag, contents, long_form=False):
        if long_form or len(contents) >= 0x80:
            return bytes([tag, 0x82]) + u16(len(contents)) + contents
        return bytes([tag, len(contents)]) + contents

    # An answer as a card sends it: a GetResponse with the request-id and one binding, for the
    # object asked for, whose value is an INTEGER.
    def response(value=b"\x02\x01\x03", request_id=the_id, tag=0xA2, status=b"\x00",
                 enterprise=b"\xa3\x46", long_form=False, community=b"public"):
        oid = bytes([0x2B, 6, 1, 4, 1]) + enterprise + bytes([1, 1, 4, 1, 0])
        binding = tlv(0x30, tlv(0x06, oid) + value, long_form)
        pdu = tlv(tag, tlv(0x02, request_id) + tlv(0x02, status) + tlv(0x02, b"\x00")
                  + tlv(0x30, binding, long_form), long_form)
        return tlv(0x30, tlv(0x02, b"\x00") + tlv(0x04, community, long_form) + pdu, long_form)

    return {
        "normal": query(answered, [response()]),
        "battery": query(answered, [response(b"\x02\x01\x05")]),
        "value_two_bytes": query(answered, [response(b"\x02\x02\x01\x00")]),
        "value_negative": query(answered, [response(b"\x02\x01\xff")]),
        "value_null": query(answered, [response(b"\x05\x00")]),
        "error_status": query(answered, [response(b"\x05\x00", status=b"\x02")]),
        "long_forms": query(answered, [response(long_form=True)]),
        "long_community": query(answered, [response(community=b"c" * 900)]),
        "four_bytes_then_answer": query(answered, [b"\x02\x01\x00\x03", response()]),
        "other_id_then_answer": query(answered, [response(request_id=b"\x01"), response()]),
        "get_request_echoed": query(answered, [response(tag=0xA0)]),
        "other_object": query(answered, [response(enterprise=b"\xa3\x47")]),
        "overlong_length": query(answered, [b"\x30\x84\xff\xff\xff\xff" + response()[2:]]),
        "empty_datagram": query(answered, [b""]),
        "no_answer": query(no_answer),
        "receive_failed": query(receive_failed),
        "port_number": query(answered, [response()], port=70000),
        "port_text_blank_sign": query(answered, [response()], port=b"  -161x"),
        "port_not_a_number": query(answered, [response()], port=b"snmp"),
        "enterprise_one_byte": query(answered, [response(enterprise=b"\x09")], enterprise=9),
        "enterprise_widest": query(answered, [response()], enterprise=0xFFFFFFFF),
        "request_id_one_byte": query(answered, [response(request_id=b"\x01")], request_id=1),
        "request_id_negative": query(answered, [response(request_id=b"\xff")], request_id=-1),
        "community_cut_at_16": query(answered, [response()], community=b"a-community-of-20-ch"),
        "community_empty": query(answered, [response()], community=b""),
        "negative_timeout": query(no_answer, timeout=-1),
    }


def redundant_arbitration():
    card2, long_step = 1, 2

    def run(commands, script_delay=60000, force=60000, retry=2, tick=1000):
        out = u32(script_delay) + u32(force) + bytes([retry]) + u32(tick)
        for sender, step, *answers in commands:
            shape = (card2 if sender == 2 else 0) | (long_step if step > 0xFFFF else 0)
            out += bytes([shape]) + (u32(step) if step > 0xFFFF else u16(step))
            out += bytes(a & 0xFF for a in answers)
        return out

    return {
        "held_then_partner_within_force": run([(1, 0, 5), (2, 30000)]),
        "held_then_partner_after_force_battery": run([(1, 0, 3), (2, 61000, 5)]),
        "held_then_partner_after_force_mains": run([(1, 0, 5), (2, 61000, 3)]),
        "partner_silent_twice": run([(2, 0, -5, -5, -5, -5)]),
        "partner_silent_within_force": run([(1, 100, -5, -5)], tick=0),
        "repeat_within_script_delay": run([(1, 0, 5), (2, 1000), (1, 1000), (2, 70000, 3)]),
        "same_card_twice": run([(1, 0, 3), (1, 500), (2, 500)]),
        "no_retries": run([(1, 0), (2, 0)], retry=0),
        "tick_wraps": run([(1, 0, 5), (2, 0x10000, )], tick=0xFFFFF000, force=0x20000),
        "long_gap": run([(1, 0, 3), (2, 0x80000000, 3), (1, 0xFFFFFFFF, 2, 1)]),
        "zero_times": run([(1, 0, 5), (2, 0, 5), (1, 0, 4, 4)], script_delay=0, force=0, retry=1),
    }


TARGETS = {
    "connection_handler": connection_handler,
    "secure_round_trip": secure_round_trip,
    "config_loader": config_loader,
    "agent_options": agent_options,
    "sender_arguments": sender_arguments,
    "key_file": key_file,
    "restore_time": restore_time,
    "sender_reply": sender_reply,
    "output_source_query": output_source_query,
    "redundant_arbitration": redundant_arbitration,
}


def main():
    for target, make in TARGETS.items():
        folder = os.path.join(HERE, "corpus", target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, content in make().items():
            with open(os.path.join(folder, name), "wb") as seed:
                seed.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main())
