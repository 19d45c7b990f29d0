"""Lays out a scanner package's installation on a fake machine, as a model installer would,
and writes its manifest: what a complete removal takes away (files, folders, registry keys
and values), what it may only mark for the next restart, and the canaries nothing may touch.

    make_install.py OPTIONS.json ROOT SCANPURGE TEXTLIB

The machine (ROOT/machine) has the program folder with the uninstaller, its model files
("QSUn<model>.xml") and its text library; the package folders with background programs
(shell scripts holding a window, one ignoring WM_CLOSE), COM servers and data files; an INF
with its PNF; a stub regsvr32 journalling its arguments and folder; program-menu shortcuts;
devices in the device file with their Enum and Class keys; the model list. Canaries: a file
outside the machine, unlisted files in the package folders, HKLM SOFTWARE\\Canary and
HKCU SOFTWARE\\Other.

Options (JSON), all optional:
  models    [{name, family, product, version, installed, file_outside}]  default one model
  devices   [{instance, hwid, friendly, desc, host, present, reboot}]
  model_xml text replacing the first model's file (a syntax error, an escape)
  escape    true: the model file lists the escape entries
  held      true: one listed file is held open by a running program without delete sharing
  other_family_installed  true: another family stays installed (shared parts stay)
  keep_package  true: only devices are removed (the dialog stays); usb_keys_go: and the USB keys
  outside_process  true: a program of a listed name runs outside the package
  locked_usb_key  true: the USB key is owned by SYSTEM, so no grant makes it deletable
  canary_keys  extra HKLM keys, each with a value, that nothing may touch
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import time

GUID = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}"


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def bs(path):
    return path.replace("/", "\\")


def q(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    options = json.load(open(sys.argv[1]))
    root, scanpurge, textlib = (os.path.abspath(a) for a in sys.argv[2:5])
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    outside = root + ".outside"
    shutil.rmtree(outside, ignore_errors=True)
    os.makedirs(outside)
    manifest = {"files": [], "keys": [], "values": [], "restart": [], "canaries": [], "pids": []}

    def rel(p):
        return os.path.relpath(p, root)

    program_files = os.path.join(root, "Program Files")
    progdir = os.path.join(program_files, "Orvel", "Scan Uninstaller")
    company, product = "Orvel", options.get("product", "Orvel Scan")
    package = os.path.join(program_files, company, product)
    common = os.path.join(program_files, company, "Common")
    windows = os.path.join(root, "Windows")
    system = os.path.join(windows, "System32")
    os.makedirs(os.path.join(system, "config"))
    os.makedirs(os.path.join(root, ".briskplat", "windows"))
    os.makedirs(os.path.join(root, "Temp"))

    write(os.path.join(root, "accounts"), "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n")
    write(os.path.join(root, "machine"),
          "root %s\nversion 6.1.7601\narchitecture 9\naccounts %s\nuser S-1-5-21-7-8-9-500\nrestart no\n"
          % (root, os.path.join(root, "accounts")))

    # The uninstaller, its text library and its model files.
    os.makedirs(progdir)
    shutil.copy2(scanpurge, os.path.join(progdir, "scanpurge"))
    shutil.copy2(textlib, os.path.join(progdir, "dvtxt01.dll"))
    single = not options.get("other_family_installed")
    if single:
        manifest["restart"].append(rel(os.path.join(progdir, "scanpurge")))
    else:
        manifest["canaries"].append(rel(os.path.join(progdir, "scanpurge")))
    for name in ("dvtxt01.dll",):
        manifest["canaries"].append(rel(os.path.join(progdir, name)))  # the model file lists no text library

    # The stub regsvr32: its arguments and folder, a line a call.
    write(os.path.join(system, "regsvr32.exe"),
          "#!/bin/sh\nprintf '%%s ' \"$@\" >> %s\npwd >> %s\n" % (q(os.path.join(root, "regsvr32.log"))[1:-1],
                                                                   q(os.path.join(root, "regsvr32.log"))[1:-1]),
          0o755)
    manifest["canaries"].append(rel(os.path.join(system, "regsvr32.exe")))

    # Package files: a background program holding a window, one ignoring WM_CLOSE, a COM
    # server, data files; unlisted files stay.
    def background(path, cls, title, ignore_close):
        trap = "trap '' TERM" if ignore_close else "trap 'rm -f \"$W\"; exit 0' TERM"
        write(path, "#!/bin/sh\nW=%s/$$\nprintf '%%s\\n%%s\\n' %s %s > \"$W\"\n%s\nwhile :; do sleep 0.1; done\n"
              % (os.path.join(root, ".briskplat", "windows"), q(cls), q(title), trap), 0o755)

    listed = ["scanmon.exe", "stubborn.exe", "scands.dll", "scan.dat", "help.chm"]
    os.makedirs(package)
    background(os.path.join(package, "scanmon.exe"), "OrvelScanMon", "Scan Monitor", False)
    background(os.path.join(package, "stubborn.exe"), "OrvelStubborn", "Stubborn", True)
    write(os.path.join(package, "scands.dll"), "com server\n")
    write(os.path.join(package, "scan.dat"), "data\n")
    write(os.path.join(package, "help.chm"), "help\n")
    write(os.path.join(package, "notes.txt"), "the user's own notes\n")
    manifest["canaries"].append(rel(os.path.join(package, "notes.txt")))
    for n in listed:
        manifest["files"].append(rel(os.path.join(package, n)))
    # The package folder keeps the user's file: it can only be marked for the restart.
    manifest["restart"].append(rel(package))

    write(os.path.join(common, "shared.dll"), "shared\n")
    (manifest["files"] if single else manifest["canaries"]).append(rel(os.path.join(common, "shared.dll")))
    if single:
        manifest["files"].append(rel(common))

    # Driver information: our catalog's INF and its PNF go, another catalog's stays.
    inf = os.path.join(windows, "inf")
    write(os.path.join(inf, "oem7.inf"), "[Version]\nSignature=\"$Windows NT$\"\nCatalogFile=orvelscan.cat\n")
    write(os.path.join(inf, "oem7.PNF"), "precompiled\n")
    write(os.path.join(inf, "oem8.inf"), "[Version]\nCatalogFile=other.cat\n")
    write(os.path.join(inf, "oem9.inf"), "[Version]\nSignature=\"$Windows NT$\"\n")
    manifest["files"] += [rel(os.path.join(inf, "oem7.inf")), rel(os.path.join(inf, "oem7.PNF"))]
    manifest["canaries"] += [rel(os.path.join(inf, "oem8.inf")), rel(os.path.join(inf, "oem9.inf"))]

    # Program-menu shortcuts (text records), in the all-users menu.
    menu = os.path.join(root, "ProgramData", "Start Menu", "Programs", "Orvel Scan")
    for n in ("Scan Uninstaller.lnk", "Scan Settings.lnk"):
        write(os.path.join(menu, n), "[Shortcut]\r\nTarget=x\r\n")
        (manifest["files"] if single else manifest["canaries"]).append(rel(os.path.join(menu, n)))
    if single:
        manifest["files"].append(rel(menu))

    # Canaries outside the listed places.
    write(os.path.join(outside, "canary"), "outside the machine\n")
    write(os.path.join(root, "canary"), "inside the machine, outside the package\n")
    write(os.path.join(windows, "x"), "beside the inf folder\n")
    manifest["canaries"] += [rel(os.path.join(root, "canary")), rel(os.path.join(windows, "x"))]
    if options.get("escape"):
        # A listed folder that links outside, to a folder holding a file of a listed name;
        # a listed file that links to the canary.
        os.makedirs(os.path.join(outside, "linked"))
        write(os.path.join(outside, "linked", "scan.dat"), "outside, same name\n")
        os.symlink(os.path.join(outside, "linked"), os.path.join(program_files, company, "Linked"))
        manifest["files"].append(rel(os.path.join(program_files, company, "Linked")))
        os.remove(os.path.join(package, "help.chm"))
        os.symlink(os.path.join(root, "canary"), os.path.join(package, "help.chm"))

    # Models and the model list.
    models = options.get("models") or [{"name": "ModelA", "family": 1, "product": "Orvel Scan A"}]
    hklm = ["[SOFTWARE\\Canary]", '"Keep" = "yes"', "[SOFTWARE\\Orvel\\Settings]", '"Shared" = dword:1',
            "[SOFTWARE\\Orvel\\%s]" % product, '"Version" = "1.0"',
            "[SOFTWARE\\Orvel\\%s\\Scanner A]" % product, '"Port" = "USB001"']
    manifest["keys"] += ["HKLM\\SOFTWARE\\Orvel\\%s" % product]
    manifest["values"] += ["HKLM\\SOFTWARE\\Orvel\\Settings\\Shared"]
    for i, m in enumerate(models):
        xml_path = os.path.join(progdir, "QSUn%s.xml" % m["name"][:9])
        filename = xml_path
        if m.get("file_outside"):
            filename = os.path.join(outside, "QSUn%s.xml" % m["name"][:9])
        hklm += ["[SOFTWARE\\Orvel\\ScanUninstaller\\%s]" % m["name"],
                 '"Installed" = dword:%d' % m.get("installed", 1),
                 '"Filename" = %s' % q(bs(filename)),
                 '"FamilyID" = dword:%d' % m.get("family", 1),
                 '"ProductName" = %s' % q(m.get("product", "Orvel Scan"))]
        text = model_file(options, m, bs(package), bs(common), bs(program_files), company, product)
        if i == 0 and "model_xml" in options:
            text = options["model_xml"]
        for target in {xml_path, filename}:
            write(target, text)
            if m.get("version"):
                write(target + ".version", "FileVersion %s\n" % m["version"])
        if m.get("mtime"):
            os.utime(xml_path, (m["mtime"], m["mtime"]))
        manifest["canaries"].append(rel(xml_path))
    manifest["models"] = [m["name"] for m in models]
    removed_family = options.get("removed_family", models[0].get("family", 1))
    manifest["values"] += ["HKLM\\SOFTWARE\\Orvel\\ScanUninstaller\\%s\\Installed" % m["name"][:9]
                           for m in models if m.get("family", 1) == removed_family and m.get("installed", 1)
                           and len(m["name"]) <= 9]  # a longer name is opened cut, so its value stays

    # Devices: present ones in the device file, with their Enum and Class keys. These and
    # the USB key are protected as Windows keeps them: SYSTEM may change them, the
    # Administrators (their owner) only read them until granted more.
    guarded = '@security = "O:BAD:P(A;CI;KA;;;SY)(A;CI;KR;;;BA)"'
    lines = []
    for n, d in enumerate(options.get("devices", [])):
        driver = "%s\\%04d" % (GUID, n)
        named = d.get("driver", driver)  # "": an Enum key without its Driver value
        inst = d.get("instance", "USB\\VID_1234&PID_0001\\%d" % n)
        hwid = d.get("hwid", "USB\\VID_1234&PID_0001")
        if d.get("present", True):
            lines.append("\t".join([inst, hwid, d.get("friendly", ""), d.get("desc", "Orvel scanner"), named,
                                    "1" if d.get("reboot") else "0"]))
        hklm += ["[SYSTEM\\CurrentControlSet\\Enum\\%s]" % inst, guarded,
                 '"FriendlyName" = %s' % q(d.get("friendly", "")),
                 '"DeviceDesc" = %s' % q(d.get("desc", "Orvel scanner")),
                 '"Driver" = %s' % q(named),
                 "[SYSTEM\\CurrentControlSet\\Control\\Class\\%s]" % driver, guarded,
                 '"FriendlyName" = %s' % q(d.get("class_friendly", d.get("friendly", ""))),
                 "[SYSTEM\\CurrentControlSet\\Control\\Class\\%s\\DeviceData]" % driver,
                 '"HostName" = %s' % q(d.get("host", "USB001"))]
        if d.get("removed", True):
            manifest["keys"].append("HKLM\\SYSTEM\\CurrentControlSet\\Enum\\%s" % inst)
            if named:
                manifest["keys"].append("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\%s" % driver)
    hklm += ["[SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_FFFF\\9]", '"FriendlyName" = "Another maker"']
    if options.get("locked_usb_key"):
        # Owned by SYSTEM: the Administrators cannot grant themselves more, so it stays.
        hklm += ["[SYSTEM\\Keys\\OrvelUsb]", '@security = "O:SYD:P(A;CI;KA;;;SY)(A;CI;KR;;;BA)"',
                 '"Owner" = "Orvel"']
    else:
        hklm += ["[SYSTEM\\Keys\\OrvelUsb]", guarded, '"Owner" = "Orvel"']
        manifest["keys"].append("HKLM\\SYSTEM\\Keys\\OrvelUsb")
    for k in options.get("canary_keys", []):
        hklm += ["[%s]" % k, '"Keep" = "yes"']
    write(os.path.join(root, ".briskplat", "devices"), "".join(l + "\n" for l in lines))
    write(os.path.join(system, "config", "SOFTWARE"), "\n".join(hklm) + "\n")
    profile = os.path.join(root, "Users", "Default")
    write(os.path.join(profile, "NTUSER.DAT"),
          "[SOFTWARE\\Other]\n\"Keep\" = \"yes\"\n[SOFTWARE\\%s\\%s]\n\"Window\" = dword:3\n" % (company, product), 0o600)
    manifest["keys"].append("HKCU\\SOFTWARE\\%s\\%s" % (company, product))

    # A listed file held open, without delete sharing, by a running program of the machine.
    if options.get("held"):
        # The layer's mark of a handle without delete sharing: a read lock of its delete byte
        # (platform/fileinfo.h), held by an open file description as CreateFileW's is.
        holder = os.path.join(root, "holder.py")
        write(holder, "#!/usr/bin/python3\nimport fcntl, struct, time\nf = open(%r, 'rb')\n"
              "fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack('hhxxxxqqixxxx', fcntl.F_RDLCK, 0, "
              "0x7FFFFFFFFFFFFF00, 1, 0))\nopen(%r, 'w').close()\nwhile True:\n    time.sleep(0.1)\n"
              % (os.path.join(package, "scan.dat"), os.path.join(root, "held.ready")), 0o755)
        p = subprocess.Popen([holder], start_new_session=True)
        manifest["pids"].append(p.pid)
        for _ in range(100):
            if os.path.exists(os.path.join(root, "held.ready")):
                break
            time.sleep(0.05)
        os.remove(os.path.join(root, "held.ready"))
        manifest["canaries"].append(rel(holder))
        manifest["files"].remove(rel(os.path.join(package, "scan.dat")))
        manifest["restart"].append(rel(os.path.join(package, "scan.dat")))
        manifest["held"] = rel(os.path.join(package, "scan.dat"))

    # The running background programs.
    if options.get("run_background", True):
        for n in ("scanmon.exe", "stubborn.exe"):
            p = subprocess.Popen([os.path.join(package, n)], start_new_session=True)
            manifest["pids"].append(p.pid)
    if options.get("outside_process"):
        # A program of the listed name, not the package's, still running after.
        os.makedirs(os.path.join(root, "Elsewhere"))
        background(os.path.join(root, "Elsewhere", "scanmon.exe"), "Other", "Other", False)
        p = subprocess.Popen([os.path.join(root, "Elsewhere", "scanmon.exe")], start_new_session=True)
        manifest["pids"].append(p.pid)
        manifest["survivor"] = p.pid
        manifest["canaries"].append(rel(os.path.join(root, "Elsewhere", "scanmon.exe")))
    manifest["outside"] = outside
    if options.get("keep_package"):
        # Only devices go: their keys and the removed devices' settings keys.
        manifest["files"], manifest["values"], manifest["restart"] = [], [], []
        manifest["keys"] = [k for k in manifest["keys"] if "CurrentControlSet" in k or
                            (options.get("usb_keys_go") and k.endswith("OrvelUsb"))]
        manifest["keys"] += ["HKLM\\SOFTWARE\\Orvel\\%s\\%s" % (product, d["friendly"])
                             for d in options.get("devices", []) if d.get("removed", True) and d.get("friendly")
                             and "\\" not in d["friendly"]]  # a name that is no plain name has no settings key
    json.dump(manifest, open(os.path.join(root, "manifest.json"), "w"), indent=1)


def model_file(options, m, package, common, program_files, company, product):
    entries = []

    def el(name, text):
        entries.append("  <%s>%s</%s>" % (name, text.replace("&", "&amp;").replace("<", "&lt;"), name))

    el("ProductName", m.get("header_product", product))
    el("CompanyName", m.get("header_company", company))
    el("CommonCompanyName", company)
    el("CATALOG_FILE", "orvelscan.cat")
    el("USB_HWIDEntry", "USB\\VID_1234&PID_0001")
    el("USB_KEYEntry", "SYSTEM\\Keys\\OrvelUsb")
    entries.append("  <BGTaskEntry><ClassName>OrvelScanMon</ClassName><WindowName>Scan Monitor</WindowName>"
                   "<ExecName>scanmon.exe</ExecName></BGTaskEntry>")
    entries.append("  <BGTaskEntry><ExecName>stubborn.exe</ExecName></BGTaskEntry>")
    el("COM_FILEEntry", "scands.dll")
    el("COM_FILEDIREntry", "!PROGRAMFILESDIR!\\!COMPANYNAME!\\!PRODUCTNAME!")
    for n in ("scanmon.exe", "stubborn.exe", "scands.dll", "scan.dat", "help.chm"):
        el("DELETE_FILEEntry", n)
    if options.get("escape"):
        for n in ("..\\..\\canary", "!WINDIR!\\..\\x", "*.inf", "!FOO!"):
            el("DELETE_FILEEntry", n)
        el("DELETE_FILEDIREntry", "!PROGRAMFILESDIR!\\!COMPANYNAME!\\Linked")
        el("DELETE_FILEDIREntry", "!WINDIR!\\inf\\..")
        el("DELETE_DIREntry", "!PROGRAMFILESDIR!\\!COMPANYNAME!\\Linked")
        el("MISC_KEYEntry", "3\\SOFTWARE\\..\\SOFTWARE\\Canary")
        el("MISC_KEYEntry", "23\\Software\\")
    el("DELETE_FILEDIREntry", "!PROGRAMFILESDIR!\\!COMPANYNAME!\\!PRODUCTNAME!")
    el("MISC_KEYEntry", "3\\SOFTWARE\\!COMPANYNAME!\\!PRODUCTNAME!")
    entries.append("  <MISC_VALUEEntry><MISC_VALUEKEYEntry>3\\SOFTWARE\\Orvel\\Settings</MISC_VALUEKEYEntry>"
                   "<MISC_VALUEVALEntry>Shared</MISC_VALUEVALEntry></MISC_VALUEEntry>")
    el("DELETE_DIREntry", "!PROGRAMFILESDIR!\\!COMPANYNAME!\\!PRODUCTNAME!")
    el("COMMONDELETE_FILEEntry", "shared.dll")
    el("COMMONDELETE_FILEDIREntry", "!PROGRAMFILESDIR!\\!COMMONCOMPANYNAME!\\Common")
    el("DELETE_COMMONDIREntry", "!PROGRAMFILESDIR!\\!COMMONCOMPANYNAME!\\Common")
    return "<?xml version=\"1.0\"?>\n<Uninstall>\n" + "\n".join(entries) + "\n</Uninstall>\n"


if __name__ == "__main__":
    main()
