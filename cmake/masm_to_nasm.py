#!/usr/bin/env python3
"""Turns 7-Zip's MASM-syntax x86-64 assembler (LzmaDecOpt.asm and the macros
it includes from 7zAsm.asm) into NASM source, at build time.

Debian has no MASM-syntax assembler, but it has NASM. The sources stay in
Debian's 7zip source package; the build runs this on them and assembles the
result. This is not a general MASM front end: it knows the constructs those
two files use, and stops with an error on anything else it cannot place, so
that a new upstream release fails loudly rather than assembles wrongly.

It works as MASM's own preprocessor would, and writes out plain NASM with no
macros left in it:

  * `include FILE` reads FILE from the folder of the including file.
  * `;` comments and `comment X ... X` blocks are dropped.
  * `if/ifdef/ifndef/elseif/else/endif` are decided here. As under ml64,
    register names count as defined (the files test `ifdef RAX` for x64);
    `-D NAME` defines a symbol, as `ml64 -DNAME` would (ABI_LINUX).
  * `NAME macro PARAMS ... endm` is stored and expanded where it is used;
    arguments replace the parameters as text (`:req` is dropped), and a call
    may put its one argument in parentheses, `COPY_VAR(rep0)`.
  * `NAME equ VALUE`, `NAME = VALUE`, `NAME textequ <TEXT>` define symbols.
    A value that works out to a number is kept as that number (MASM's
    numeric equate); anything else is text put in where the name appears.
  * `@CatStr(a, b)` glues its arguments before they are looked up, as MASM
    does, so `@CatStr(t0, _W)` names the symbol t0_W.
  * `NAME struct ... NAME ends` records field offsets and sizes;
    `[reg].NAME.field` becomes `size [reg + offset]` (MASM knows the size
    from the field, NASM must be told) and `SIZEOF NAME` the struct's size.
  * `byte ptr`, `near ptr` ... lose the `ptr`; `SHL`/`SHR` in operands
    become `<<`/`>>`; `100h` becomes 0x100.
  * `@@:` labels with `@F` (next) and `@B` (previous) get unique names.
  * `.code` and `NAME SEGMENT ALIGN(n) 'CODE'` become the text section with
    that alignment; `NAME PROC` a global label; `OPTION`, `ENDP`, `ENDS` of a
    segment and `end` have nothing to say to NASM.

Usage: masm_to_nasm.py --format elf64|win64 [-D NAME]... INPUT OUTPUT
"""
import argparse
import os
import re
import sys

# A token: a number (consumed whole, so that the h of 100h is no name) or a
# MASM name, which may hold @, $ and ?.
TOKEN = re.compile(r"\d\w*|[A-Za-z_@$?][\w@$?]*")

# Names MASM sees as defined without a definition: the x86-64 registers.
REGISTERS = {
    *"rax rbx rcx rdx rsi rdi rbp rsp eax ebx ecx edx esi edi ebp esp".split(),
    *"ax bx cx dx si di bp sp al bl cl dl ah bh ch dh sil dil bpl spl".split(),
    *(f"r{i}{s}" for i in range(8, 16) for s in ("", "d", "w", "b")),
}

FIELD_SIZES = {"db": 1, "dw": 2, "dd": 4, "dq": 8}
SIZE_NAMES = {1: "byte", 2: "word", 4: "dword", 8: "qword"}


class TranslateError(Exception):
    pass


def split_args(text):
    """Splits macro arguments at the commas outside brackets and parentheses."""
    args, depth, current = [], 0, ""
    for ch in text:
        if ch in "([<":
            depth += 1
        elif ch in ")]>":
            depth -= 1
        if ch == "," and depth == 0:
            args.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip() or args:
        args.append(current.strip())
    return args


def read_source(path):
    """The lines of a file without comments: `;` to the end of the line and
    `comment X ... X` blocks (X is the first character after the keyword)."""
    lines, delimiter = [], None
    with open(path, encoding="latin-1") as f:
        for line in f:
            if delimiter is not None:
                if delimiter in line:
                    delimiter = None
                continue
            m = re.match(r"\s*comment\s+(\S)(.*)", line, re.I)
            if m:
                if m.group(1) not in m.group(2):
                    delimiter = m.group(1)
                continue
            lines.append(line.split(";", 1)[0].rstrip())
    return lines


class Frame:
    """One open if/ifdef: whether its current branch is assembled, whether any
    branch was, and whether the enclosing code is assembled at all."""

    def __init__(self, active, parent):
        self.active = active
        self.taken = active
        self.parent = parent


class Translator:
    def __init__(self, fmt, defines):
        self.fmt = fmt
        self.symbols = {name.lower(): "1" for name in defines}  # lower-case name -> text
        self.macros = {}  # lower-case name -> (parameters, body lines)
        self.structs = {}  # lower-case name -> (size, {field: (offset, size)})
        self.open_struct = None
        self.frames = []
        self.out = []
        self.ended = False

    # ---- symbols and expressions -------------------------------------------

    def expand(self, text):
        """Puts in the value of every symbol (names right after a `.` are struct
        fields, not symbols), after gluing @CatStr, until nothing changes."""
        for _ in range(32):
            glued = re.sub(r"@CatStr\(([^()]*)\)",
                           lambda m: "".join(a.strip() for a in m.group(1).split(",")), text, flags=re.I)

            def value(m):
                before = glued[:m.start()].rstrip()
                if before.endswith(".") or m.group(0)[0].isdigit():
                    return m.group(0)
                v = self.symbols.get(m.group(0).lower())
                if v is None:
                    return m.group(0)
                return f"({v})" if v.startswith("-") else v

            new = TOKEN.sub(value, glued)
            if new == text:
                return new
            text = new
        raise TranslateError(f"symbols refer to each other without end: {text}")

    @staticmethod
    def c_expression(text):
        """MASM's operators and hex numbers in Python's (or NASM's) spelling."""
        text = re.sub(r"\b([0-9][0-9a-f]*)h\b", r"0x\1", text, flags=re.I)
        for masm, op in (("shl", "<<"), ("shr", ">>")):
            text = re.sub(rf"\b{masm}\b", op, text, flags=re.I)
        return text

    def evaluate(self, text):
        """The number an expression works out to, or None if it is not one
        (registers, memory operands, text)."""
        expr = self.c_expression(self.expand(text))
        for masm, op in (("eq", "=="), ("ne", "!="), ("gt", ">"), ("lt", "<"), ("ge", ">="), ("le", "<=")):
            expr = re.sub(rf"\b{masm}\b", op, expr, flags=re.I)
        expr = expr.replace("/", "//")
        if not re.fullmatch(r"(\s|0x[0-9a-f]+|\d+|[-+*/()<>=!])*", expr, re.I):
            return None
        try:
            return int(eval(expr, {"__builtins__": {}}))  # only digits and operators pass the check above
        except (SyntaxError, ZeroDivisionError, TypeError):
            return None

    def condition(self, keyword, argument):
        if keyword == "ifdef":
            return self.defined(argument)
        if keyword == "ifndef":
            return not self.defined(argument)
        value = self.evaluate(argument)
        if value is None:
            raise TranslateError(f"cannot decide `if {argument}`")
        return value != 0

    def defined(self, name):
        name = name.strip().lower()
        return name in self.symbols or name in self.macros or name in REGISTERS

    def active(self):
        return all(f.active for f in self.frames)

    # ---- lines ---------------------------------------------------------------

    def process_file(self, path):
        self.process_lines(read_source(path), os.path.dirname(path))

    def process_lines(self, lines, folder):
        i = 0
        while i < len(lines) and not self.ended:
            line = lines[i].strip()
            i += 1
            if not line:
                continue
            if self.conditional(line):
                continue
            if not self.active():
                continue
            m = re.match(r"([\w@$?]+)\s+macro\b\s*(.*)", line, re.I)
            if m:
                i = self.define_macro(m.group(1), m.group(2), lines, i)
                continue
            first = TOKEN.match(line)
            if first and first.group(0).lower() in self.macros and first.end() == len(line.split()[0].split("(")[0]):
                self.call_macro(first.group(0), line[first.end():].strip(), folder)
                continue
            self.statement(line, folder)

    def conditional(self, line):
        m = re.match(r"(ifdef|ifndef|if|elseif|else|endif)\b\s*(.*)", line, re.I)
        if not m:
            return False
        keyword, argument = m.group(1).lower(), m.group(2)
        if keyword in ("if", "ifdef", "ifndef"):
            parent = self.active()
            self.frames.append(Frame(parent and self.condition(keyword, argument), parent))
        elif not self.frames:
            raise TranslateError(f"`{line}` without an open if")
        elif keyword == "endif":
            self.frames.pop()
        else:
            f = self.frames[-1]
            f.active = f.parent and not f.taken and (keyword == "else" or self.condition("if", argument))
            f.taken = f.taken or f.active
        return True

    def define_macro(self, name, params, lines, i):
        """Stores the body up to the matching endm (macros defined inside
        macros count); returns the index of the line after it."""
        body, depth = [], 0
        while i < len(lines):
            line = lines[i].strip()
            i += 1
            if re.match(r"[\w@$?]+\s+macro\b", line, re.I):
                depth += 1
            elif re.fullmatch(r"endm", line, re.I):
                if depth == 0:
                    names = [p.split(":")[0].strip() for p in split_args(params)]
                    self.macros[name.lower()] = (names, body)
                    return i
                depth -= 1
            body.append(line)
        raise TranslateError(f"macro {name} has no endm")

    def call_macro(self, name, arguments, folder):
        params, body = self.macros[name.lower()]
        if arguments.startswith("(") and arguments.endswith(")"):
            arguments = arguments[1:-1]
        args = split_args(arguments)
        if len(args) > len(params):
            raise TranslateError(f"macro {name} takes {len(params)} arguments: {arguments}")
        values = {p.lower(): a for p, a in zip(params, args + [""] * len(params))}
        sub = lambda m: values.get(m.group(0).lower(), m.group(0))
        self.process_lines([TOKEN.sub(sub, line) for line in body], folder)

    def statement(self, line, folder):
        # Symbol definitions: the name itself is not looked up.
        m = re.match(r"([\w@$?]+)\s+(equ|textequ)\b\s*(.*)", line, re.I) or re.match(r"([\w@$?]+)\s*(=)\s*(.*)", line)
        if m:
            name, kind, value = m.group(1), m.group(2).lower(), m.group(3).strip()
            if kind == "textequ":
                if not (value.startswith("<") and value.endswith(">")):
                    raise TranslateError(f"textequ wants <text>: {line}")
                self.symbols[name.lower()] = value[1:-1]
            else:
                number = self.evaluate(value)
                self.symbols[name.lower()] = str(number) if number is not None else self.expand(value)
            return
        m = re.match(r"include\s+(\S+)", line, re.I)
        if m:
            self.process_file(os.path.join(folder, m.group(1)))
            return

        if self.open_struct is not None:
            # The field name stays as written: only its type may be a symbol.
            name, _, rest = line.partition(" ")
            self.struct_line(f"{name} {self.expand(rest.strip())}".strip())
            return
        line = self.expand(line)
        words = line.split()
        key = words[1].lower() if len(words) > 1 else ""
        head = words[0].lower()
        if key == "struct":
            self.open_struct = (words[0], {}, 0)
        elif key == "proc":
            self.emit(f"global {words[0]}" + (":function" if self.fmt == "elf64" else ""))
            self.emit(f"{words[0]}:", indent=False)
        elif key in ("endp", "ends"):
            pass  # a procedure or segment ends: NASM needs no word for it
        elif key == "segment":
            m = re.search(r"align\s*\(\s*(\d+)\s*\)", line, re.I)
            if "'code'" not in line.lower():
                raise TranslateError(f"only code segments are known: {line}")
            self.text_section(int(m.group(1)) if m else 16)
        elif head == ".code":
            self.text_section(16)
        elif head == "option":
            pass  # PROLOGUE/EPILOGUE:NONE is how NASM works anyway
        elif head == ".err":
            raise TranslateError(f"the source stops the build: {line}")
        elif head == "end":
            self.ended = True
        else:
            self.instruction(line)

    def struct_line(self, line):
        name, fields, offset = self.open_struct
        m = re.fullmatch(r"([\w@$?]+)\s+(db|dw|dd|dq)\s+\?", line, re.I)
        if m:
            size = FIELD_SIZES[m.group(2).lower()]
            fields[m.group(1).lower()] = (offset, size)
            self.open_struct = (name, fields, offset + size)
        elif re.fullmatch(rf"{re.escape(name)}\s+ends", line, re.I):
            self.structs[name.lower()] = (offset, fields)
            self.open_struct = None
        else:
            raise TranslateError(f"unknown line in struct {name}: {line}")

    def text_section(self, align):
        attributes = "progbits alloc exec nowrite" if self.fmt == "elf64" else "code"
        self.emit(f"section .text {attributes} align={align}", indent=False)

    def instruction(self, line):
        m = re.match(r"([\w@$?]+):(?!:)\s*(.*)", line)
        if m:
            self.emit(f"{m.group(1)}:", indent=False)
            line = m.group(2)
            if not line:
                return
        mnemonic, operands = (line.split(None, 1) + [""])[:2]
        operands = self.c_expression(re.sub(r"\s+", " ", operands))

        def field(m):
            struct = self.structs.get(m.group(2).lower())
            if struct is None or m.group(3).lower() not in struct[1]:
                raise TranslateError(f"unknown struct field {m.group(2)}.{m.group(3)}")
            offset, size = struct[1][m.group(3).lower()]
            return f"{SIZE_NAMES[size]} [{m.group(1).strip()} + {offset}]"

        operands = re.sub(r"\[([^\]]*)\]\s*\.\s*([\w@$?]+)\s*\.\s*([\w@$?]+)", field, operands)

        def sizeof(m):
            struct = self.structs.get(m.group(1).lower())
            if struct is None:
                raise TranslateError(f"SIZEOF of unknown struct {m.group(1)}")
            return str(struct[0])

        operands = re.sub(r"\bsizeof\s+([\w@$?]+)", sizeof, operands, flags=re.I)
        operands = re.sub(r"\b(byte|word|dword|qword|near|short|far)\s+ptr\b\s*", r"\1 ", operands, flags=re.I)
        self.emit(f"{mnemonic.lower():<8}{operands}".rstrip())

    def emit(self, text, indent=True):
        self.out.append(("        " if indent else "") + text)

    # ---- output --------------------------------------------------------------

    def nasm(self, source_name):
        """The NASM source: `@@` labels named, a header and, for ELF, the note
        that the code needs no executable stack."""
        anonymous = [i for i, line in enumerate(self.out) if line == "@@:"]
        lines = []
        for i, line in enumerate(self.out):
            if line == "@@:":
                lines.append(f"..@anon{anonymous.index(i)}:")
                continue
            before = sum(1 for a in anonymous if a < i)

            def target(m):
                n = before if m.group(1).lower() == "f" else before - 1
                if not 0 <= n < len(anonymous):
                    raise TranslateError(f"@{m.group(1)} has no @@ label to go to: {line}")
                return f"..@anon{n}"

            lines.append(re.sub(r"(?<![\w@$?])@([fb])(?![\w@$?])", target, line, flags=re.I))
        head = [f"; Made by masm_to_nasm.py from {source_name} ({self.fmt}); do not edit.",
                "bits 64",
                "%use smartalign",
                "alignmode p6"]
        tail = ["section .note.GNU-stack noalloc noexec nowrite progbits"] if self.fmt == "elf64" else []
        return "\n".join(head + lines + tail) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--format", choices=("elf64", "win64"), required=True)
    parser.add_argument("-D", dest="defines", action="append", default=[], metavar="NAME")
    parser.add_argument("input")
    parser.add_argument("output")
    options = parser.parse_args()
    translator = Translator(options.format, options.defines)
    try:
        translator.process_file(options.input)
        if translator.frames:
            raise TranslateError("an if has no endif")
        text = translator.nasm(os.path.basename(options.input))
    except (TranslateError, OSError) as error:
        sys.exit(f"masm_to_nasm.py: {options.input}: {error}")
    with open(options.output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
