#!/usr/bin/env python3
"""The documents against the program and the tree.

ManPage: every message of the table in src/common/failure.cpp is under DIAGNOSTICS in the
manual page, and every tag there is a message; the options of src/driver/options.cpp, of
`zelk --help` and of the manual page's OPTIONS and SYNOPSIS are the same; the page's copies of
the usage text, of --help and of the version are what the built zelk prints.
Documents: the Markdown documents' relative links and anchors lead somewhere, every test they
name exists, and the layout table of CONTRIBUTING.md names every folder of the tree.

The manual page is read from its source as CMake configured it (the build folder's zelk.1):
the tag of each paragraph is exact there, where a rendering folds a short tag into its
paragraph. The package test renders it and fails on any warning.

Usage: test_doc.py ZELK_BINARY MAN_PAGE [unittest options]
ZELK_EMULATOR, when set, is the command that runs the binary on this machine.
"""
import ast
import codecs
import fnmatch
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
ZELK = None  # the command that starts zelk
MAN_PAGE = None

# Failures that print no text, and the words of the manual page that say when they happen:
# (section, phrase). A new one must be documented and named here.
TEXTLESS = {'OutputLost': ('EXIT STATUS', 'standard output cannot be written')}


def read(*path):
    with open(os.path.join(SOURCE, *path), encoding='utf-8') as f:
        return f.read()


def run_zelk(*args, cwd=None):
    result = subprocess.run([*ZELK, *args], capture_output=True, cwd=cwd, timeout=60)
    return result.returncode, result.stdout.decode('utf-8')


def picture_with_short_grab():
    """A 2 x 1 PBM whose GRAB holds 2 bytes of the 4 a handle needs."""
    def chunk(name, data):
        return name + len(data).to_bytes(4, 'big') + data + b'\0' * (len(data) % 2)
    bmhd = bytes([0, 2, 0, 1, 0, 0, 0, 0, 8, 0, 1, 0, 0, 255, 1, 1, 0, 2, 0, 1])
    body = chunk(b'BMHD', bmhd) + chunk(b'CMAP', bytes(768)) + chunk(b'GRAB', b'\0\1') + chunk(b'BODY', b'\1\5\6\x80')
    return b'FORM' + (4 + len(body)).to_bytes(4, 'big') + b'PBM ' + body


# --- the manual page's source ---------------------------------------------------------------

ESCAPES = [('\\-', '-'), ('\\e', '\\'), ('\\(dq', '"'), ('\\(aq', "'"), ("\\('e", '\u00e9'),
           ('\\(bu', '\u2022'), ('\\(mu', '\u00d7'), ('\\&', ''), ('\\%', ''), ('\\c', ''), ('\\ ', ' '),
           ('\\fB', ''), ('\\fI', ''), ('\\fR', ''), ('\\fP', '')]


def unescape(text):
    """The characters a roff text stands for; an escape not listed here fails the test, so
    that none can hide a difference."""
    out, i = [], 0
    while i < len(text):
        if text[i] != '\\':
            out.append(text[i])
            i += 1
            continue
        for escape, meaning in ESCAPES:
            if text.startswith(escape, i):
                out.append(meaning)
                i += len(escape)
                break
        else:
            raise ValueError(f'a roff escape the doc test does not know: {text[i:i + 4]!r} in {text!r}')
    return ''.join(out)


def macro_arguments(rest):
    """A request's arguments: separated by spaces, a quoted one may hold spaces ("" is a quote)."""
    args, i = [], 0
    while i < len(rest):
        if rest[i] == ' ':
            i += 1
        elif rest[i] == '"':
            j, arg = i + 1, []
            while j < len(rest):
                if rest[j] == '"':
                    if rest[j + 1:j + 2] != '"':
                        break
                    j += 1
                arg.append(rest[j])
                j += 1
            args.append(''.join(arg))
            i = j + 1
        else:
            j = rest.find(' ', i)
            j = len(rest) if j < 0 else j
            args.append(rest[i:j])
            i = j
    return args


def line_text(line):
    """The text a line of the page shows, or None for a request that shows none."""
    if not line.startswith('.'):
        return unescape(line)
    name, _, rest = line[1:].partition(' ')
    if name in ('B', 'I'):
        return unescape(' '.join(macro_arguments(rest)))
    if name in ('BI', 'BR', 'IB', 'IR', 'RB', 'RI'):
        return unescape(''.join(macro_arguments(rest)))
    return None


def sections(page):
    """Each .SH section's lines, by its heading."""
    found, current = {}, None
    for line in page.splitlines():
        if line.startswith('.\\"'):
            continue
        if line.startswith('.SH '):
            current = unescape(' '.join(macro_arguments(line[4:])))
            found[current] = []
        elif current is not None:
            found[current].append(line)
    return found


def section_text(lines):
    return ' '.join(t for t in map(line_text, lines) if t)


def tagged_paragraphs(lines):
    """(tag, text) of every .TP paragraph: the tag is the line after .TP."""
    ends = re.compile(r'\.(TP|PP|P|LP|SH|SS|IP|RS|RE)\b')
    paragraphs, i = [], 0
    while i < len(lines):
        if lines[i].split(' ')[0] != '.TP':
            i += 1
            continue
        tag, body = line_text(lines[i + 1]), []
        i += 2
        while i < len(lines) and not ends.match(lines[i]):
            text = line_text(lines[i])
            if text:
                body.append(text)
            i += 1
        paragraphs.append((tag, ' '.join(body)))
    return paragraphs


def verbatim_blocks(page):
    """The lines of every .nf ... .fi block, as shown."""
    blocks, block = [], None
    for line in page.splitlines():
        if line == '.nf':
            block = []
        elif line == '.fi' and block is not None:
            blocks.append(block)
            block = None
        elif block is not None:
            text = line_text(line)
            block.append('' if text is None else text)
    return blocks


# --- the program's sources ------------------------------------------------------------------

def failures():
    """{Failure name: the exact text the table returns}, after checking that the table has one
    entry for each Failure of failure.h."""
    header = read('src', 'common', 'failure.h')
    body = re.search(r'enum class Failure\s*\{(.*?)\};', header, re.S).group(1)
    body = re.sub(r'//[^\n]*', '', body)
    names = [part.strip() for part in body.split(',') if part.strip()]
    table = read('src', 'common', 'failure.cpp')
    entries = re.findall(r'case\s+Failure::(\w+)\s*:\s*return\s+((?:"(?:[^"\\]|\\.)*"\s*)+);', table)
    texts = {name: ''.join(codecs.decode(literal, 'unicode_escape')
                           for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', literals))
             for name, literals in entries}
    if sorted(texts) != sorted(names):
        raise AssertionError('failure.cpp must return each message as case Failure::X: return "...";\n'
                             f'Failure has {sorted(names)}\nthe table gives {sorted(texts)}')
    return texts


def completed_failures():
    """The failures whose message the program completes with what caused it."""
    found = set()
    for path in glob.glob(os.path.join(SOURCE, 'src', '**', '*.cpp'), recursive=True):
        with open(path, encoding='utf-8') as f:
            found.update(re.findall(r'naming\(\s*Failure::(\w+)', f.read()))
    return found


def source_options():
    text = ''.join(read('src', 'driver', name) for name in os.listdir(os.path.join(SOURCE, 'src', 'driver'))
                   if name.startswith('options.'))
    return set(re.findall(r'"(--[A-Za-z0-9-]*)"', text))


class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(MAN_PAGE, encoding='utf-8') as f:
            cls.page = f.read()
        cls.sections = sections(cls.page)
        cls.diagnostics = tagged_paragraphs(cls.sections['DIAGNOSTICS'])

    def entries_for(self, tag):
        return [text for t, text in self.diagnostics if t == tag]

    def test_every_message_is_under_diagnostics(self):
        completed = completed_failures()
        for name, text in failures().items():
            with self.subTest(name):
                if text.strip() == '':
                    self.assertIn(name, TEXTLESS, f'Failure::{name} prints no text: say in the manual page when it '
                                  'happens, and name it in TEXTLESS with the words that say so')
                    section, phrase = TEXTLESS[name]
                    self.assertIn(phrase, section_text(self.sections[section]))
                elif name in completed:
                    self.assertFalse(text.endswith('\n'), 'a completed message gets its newline after the argument')
                    tags = [t for t, _ in self.diagnostics if t.startswith(text) and len(t) > len(text)]
                    self.assertTrue(tags, f'DIAGNOSTICS has no tag {text!r} followed by what completes it')
                elif text.endswith('\n'):
                    line = text[:-2] if text.endswith('\r\n') else text[:-1]
                    self.assertTrue(self.entries_for(line), f'DIAGNOSTICS has no tag {line!r}')
                else:
                    entries = self.entries_for(text)
                    self.assertTrue(entries, f'DIAGNOSTICS has no tag {text!r}')
                    self.assertIn('No newline follows.', entries[0], f'{text!r} ends without a newline: say so')

    def test_every_diagnostic_is_a_message(self):
        _, usage = run_zelk()
        with tempfile.TemporaryDirectory() as scratch:
            _, out = run_zelk('no-such-picture', cwd=scratch)
            # A brush whose handle is cut short: --preserve says what it left out.
            with open(os.path.join(scratch, 'cut.lbm'), 'wb') as f:
                f.write(picture_with_short_grab())
            _, preserved = run_zelk('--preserve', 'cut', cwd=scratch)
        doing = out.split('\t')[0]
        self.assertTrue(doing.startswith('Doing'), out)
        left_out = preserved.splitlines()[1].split('\t')[0]
        self.assertTrue(left_out.startswith('Left'), preserved)
        lines = [t.rstrip('\r\n') for t in failures().values() if t.strip()]
        for tag, _ in self.diagnostics:
            with self.subTest(tag):
                self.assertTrue(tag in usage.splitlines() or tag.startswith(doing) or tag.startswith(left_out)
                                or any(tag == line or tag.startswith(line) for line in lines),
                                f'{tag!r} is under DIAGNOSTICS, but zelk prints no such message')

    def test_options_are_the_same_in_the_source_help_and_page(self):
        code, help_text = run_zelk('--help')
        self.assertEqual(code, 0)
        in_help = {m.group(1) for m in re.finditer(r'^\s+(--\S*)', help_text, re.M)}
        in_page = {tag.split(' ')[0] for tag, _ in tagged_paragraphs(self.sections['OPTIONS'])}
        in_source = source_options()
        self.assertEqual(in_help, in_source, 'the options of --help and of src/driver/options.cpp')
        self.assertEqual(in_page, in_source, "the manual page's OPTIONS and src/driver/options.cpp")
        synopsis = section_text(self.sections['SYNOPSIS'])
        for option in sorted(in_source):
            with self.subTest(option):
                self.assertRegex(synopsis, r'(?<![\w-])' + re.escape(option) + r'(?![\w-])', 'SYNOPSIS')

    def test_copies_of_what_zelk_prints(self):
        blocks = verbatim_blocks(self.page)
        for args in ((), ('--help',)):
            with self.subTest(args=args):
                code, out = run_zelk(*args)
                self.assertEqual(code, 0)
                self.assertIn(out.splitlines(), blocks, f'the manual page has no exact copy of zelk {" ".join(args)}')
        code, version = run_zelk('--version')
        self.assertEqual(code, 0)
        entry = [text for tag, text in tagged_paragraphs(self.sections['OPTIONS']) if tag == '--version']
        self.assertIn(version.strip(), entry[0])
        self.assertIn(version.split()[-1], self.page.splitlines()[0], 'the version in .TH')


# --- the Markdown documents -----------------------------------------------------------------

def markdown_documents():
    return ['README.md', 'CONTRIBUTING.md'] + sorted(os.path.relpath(p, SOURCE) for p in
                                                    glob.glob(os.path.join(SOURCE, 'docs', '*.md')))


def prose(text):
    """The lines of a Markdown text outside code blocks."""
    inside = False
    for line in text.splitlines():
        if line.startswith('```'):
            inside = not inside
        elif not inside:
            yield line


def anchors(text):
    """GitHub's anchors for the headings of a Markdown text."""
    return {re.sub(r'[^\w\- ]', '', line.lstrip('#').strip().lower()).replace(' ', '-')
            for line in prose(text) if line.startswith('#')}


def python_tests():
    """{class: {method}} of the end-to-end suites."""
    found = {}
    for path in glob.glob(os.path.join(SOURCE, 'tests', 'e2e', '*.py')):
        with open(path, encoding='utf-8') as f:
            for node in ast.parse(f.read()).body:
                if isinstance(node, ast.ClassDef):
                    found.setdefault(node.name, set()).update(
                        item.name for item in node.body if isinstance(item, ast.FunctionDef))
    return found


def unit_tests():
    found = set()
    for path in glob.glob(os.path.join(SOURCE, 'tests', 'unit', '*.cpp')):
        with open(path, encoding='utf-8') as f:
            found.update(re.findall(r'\bTEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)', f.read()))
    return found


def ignored_folders():
    patterns = ['.git']
    for line in read('.gitignore').splitlines():
        if line.endswith('/'):
            patterns.append(line.rstrip('/'))
    return patterns


def tree_folders():
    """The folders of the tree, down to two levels, without what git ignores."""
    ignored = ignored_folders()
    found = set()
    for root, dirs, _ in os.walk(SOURCE):
        dirs[:] = [d for d in dirs if not any(fnmatch.fnmatch(d, p) for p in ignored)]
        depth = 0 if root == SOURCE else os.path.relpath(root, SOURCE).count(os.sep) + 1
        if depth >= 2:
            dirs[:] = []
        for d in dirs:
            found.add(os.path.relpath(os.path.join(root, d), SOURCE).replace(os.sep, '/'))
    return found


class Documents(unittest.TestCase):
    def test_links_lead_somewhere(self):
        for name in markdown_documents():
            text = read(name)
            for target in re.findall(r'\]\(([^)\s]+)\)', '\n'.join(prose(text))):
                if re.match(r'[a-z]+:', target):
                    continue
                with self.subTest(document=name, link=target):
                    path, _, anchor = target.partition('#')
                    full = os.path.normpath(os.path.join(SOURCE, os.path.dirname(name), path)) if path \
                        else os.path.join(SOURCE, name)
                    self.assertTrue(os.path.exists(full), f'{target} in {name}: no such file')
                    if anchor:
                        with open(full, encoding='utf-8') as f:
                            self.assertTrue(anchor in anchors(f.read()), f'{target} in {name}: no such heading')

    def test_tests_named_exist(self):
        python, unit = python_tests(), unit_tests()
        named = 0
        for name in markdown_documents():
            for span in re.findall(r'`([^`\n]+)`', '\n'.join(prose(read(name)))):
                method = re.fullmatch(r'([A-Z]\w*)\.(test_\w+)', span)
                case = re.fullmatch(r'([A-Z][A-Za-z0-9]*)\.([A-Z][a-z][A-Za-z0-9]*)', span)
                if method:
                    named += 1
                    with self.subTest(document=name, test=span):
                        self.assertTrue(method.group(2) in python.get(method.group(1), ()), f'{span}: no such test')
                elif case:
                    named += 1
                    with self.subTest(document=name, test=span):
                        self.assertTrue((case.group(1), case.group(2)) in unit, f'{span}: no such test')
        self.assertGreater(named, 0, 'no test named in the documents: has their form changed?')

    def test_layout_names_every_folder(self):
        layout = re.search(r'^## Layout\n(.*?)(?=^## )', read('CONTRIBUTING.md'), re.S | re.M).group(1)
        first_column = [row.split('|')[1] for row in layout.splitlines() if row.startswith('| `')]
        paths = [p.rstrip('/') for cell in first_column for p in re.findall(r'`([^`]+)`', cell)]
        for path in paths:
            with self.subTest(path):
                self.assertTrue(os.path.exists(os.path.join(SOURCE, path)), f'the layout names {path}, which is not there')
        for folder in sorted(tree_folders()):
            with self.subTest(folder):
                self.assertTrue(any(p == folder or p.startswith(folder + '/') for p in paths),
                                f'the layout of CONTRIBUTING.md does not name {folder}/')


def main():
    global ZELK, MAN_PAGE
    if len(sys.argv) < 3:
        sys.exit('usage: test_doc.py ZELK_BINARY MAN_PAGE [unittest options]')
    ZELK = [*shlex.split(os.environ.get('ZELK_EMULATOR', '')), os.path.abspath(sys.argv.pop(1))]
    MAN_PAGE = sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == '__main__':
    main()
