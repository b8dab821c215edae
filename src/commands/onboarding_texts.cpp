// The onboarding documents written into a new project: our own short texts,
// UTF-8 with LF line ends, each ending with a line feed.
#include "commands/onboarding_texts.hpp"

namespace velna {

// The const needs the extern declaration from the header to be visible here: without it a
// namespace-scope const has internal linkage, and the table in onboarding.cpp, which holds this
// object's address, would not link. onboarding_set_present compares the file at the plain name
// with this text byte for byte, so even a one-character edit stops a copy written earlier from
// matching. This is entry 0 of that table: its written name, when the write succeeds, becomes
// welcome_file_path, and restore_onboarding_files answers its plain name, so moving it in the
// table changes the document both of them report.
const std::string_view kStarterDocumentText = R"DOC(# Starter Document

This is your first working document. It is plain Markdown: a `#` starts a heading, a `-` begins a list item, and `**stars**` make text bold. Type anywhere to change it. Claude can edit it with you: every change Claude suggests arrives as a proposal that you review, accept or reject.

Try asking Claude: *"Read Starter_Document.md and help me fill in the project overview."*

---

## Project Overview

- **Goal:** What do you want this project to achieve?
- **Status:** Where does it stand today?
- **Open threads:** Questions, ideas, and loose ends to follow up.

## Working Notes

Jot down thoughts, drafts and decisions here as the work moves along. Nothing needs to be polished yet; you can tidy it up later, or ask Claude to do it for you.

## Resources

- [[Welcome.md]] explains how the workspace and Claude work together.
- [[Markdown_Formatting_Basics.md]] is a quick reference for Markdown.
- The keyboard-shortcut overview in the Help menu lists all shortcuts at a glance.
)DOC";

// Document names in these texts are fixed, while the file written may get another: when
// Starter_Document.md is taken, unique_onboarding_file_name gives Starter_Document_1.md, yet the
// link and the sample request here still say Starter_Document.md. Renaming a document therefore
// means changing the table in onboarding.cpp and the mentions in all three texts together. The
// heading "Good to Know" is also the target of a wiki-link example in the Markdown text, so the
// two must keep the same wording. A failed write of this document prints its line and the loop
// goes on to the next one.
const std::string_view kWelcomeText = R"DOC(# Welcome to Velna

Velna is a workspace for your documents and for the work you do on them together with Claude. Everything lives in this project folder as ordinary, open files: Markdown notes, plain text, PDFs, Word files and images. You can open the same folder in any other program at any time; Velna keeps its own data in a hidden folder beside your files.

---

## Working with Claude

Claude, running in its desktop app with the Velna connector, can read the documents of the project you have open here. When Claude wants to change something, it does not write to your files directly. Instead it sends a **proposal**: a description of the change together with the new text.

Each proposal appears in Velna for you to review. You see exactly what would change, and you decide:

- **Accept** applies the whole proposal at once. Should anything go wrong halfway, every file is put back as it was.
- **Reject** discards it, optionally with a short note on why.

Before big changes you can take a checkpoint of the whole project and return to it later if you change your mind.

---

## Your Next Step

Open [[Starter_Document.md]] and fill in a line or two about what you are working on. Then ask Claude in its desktop app for suggested edits, for instance:

> Read Starter_Document.md and suggest a clearer project overview.

Claude's suggestions arrive here as proposals. Look through them, accept the ones you like, and reject the rest. You stay in charge of every word.

---

## Ideas for Later

A few things people like to ask Claude:

- "Summarise the notes in this folder into one overview."
- "Turn my meeting notes into a list of action items."
- "Check this draft for unclear sentences and suggest fixes."
- "Compare the two versions of the plan and list what changed."
- "Split this long document into separate notes per topic."
- "Draft an introduction based on my working notes."

The more precisely you describe what you want, the better the proposals become.

---

## Good to Know

- Your files stay yours: Velna saves them as plain files in this folder, and nothing is uploaded by Velna itself.
- Leaving a note you changed keeps a version of it; Settings can keep one at every save. Accepted proposals go into the activity feed.
- Deleted files go to the system Trash, so a mistake can be undone.
- When you rename or move a file, Velna offers to update the links that point to it in your other documents.
- Markdown is easy to learn; [[Markdown_Formatting_Basics.md]] shows everything the editor understands.
- Proposals are shown only while this project is open, so keep Velna running while Claude works on it.

---

## Discover More

- **Keyboard shortcuts:** open the shortcut overview from the Help menu to see them all.
- **File context menu:** right-click a file or folder to rename, move, reveal or delete it.
- **Semantic search:** search by meaning instead of exact words to find related passages.
- **Version history:** open the history of a file to compare, name or restore earlier versions.
- **Wiki links:** type `[[` to link to another document; backlinks show which notes point here.
- **Side panels:** the panels beside the editor show the outline, links, tags and pending proposals.

Enjoy your writing, and welcome aboard!
)DOC";

// The raw literal matters most here: a backslash stays a character of its own, so \*not italic\*
// reaches the file as typed, and quotes need no escape. Only a closing parenthesis followed by DOC
// and a quote ends the text, so that sequence must not appear inside it. Braces, as in the greet
// example, are also kept, because the text is written as it is and only the failure line goes
// through fmt. The code example sits in a fence of four backticks so that the three-backtick lines
// within it show as text instead of closing it. The closing delimiter stands on its own line,
// which gives the file its final line feed.
const std::string_view kMarkdownBasicsText = R"DOC(# Markdown Formatting Basics

Markdown is plain text with a few marks that give it structure. Write the marks on the left and the editor shows the result. This page lists what the editor understands, each with an example you can copy. You do not have to learn it all at once: most documents need little more than headings, lists and the occasional bold word.

---

## Text Formatting

```
**bold text**
*italic text*
***bold and italic***
~~struck through~~
`inline code`
```

Use bold for the words a reader must not miss, and italics for gentle emphasis. Underscores work as well as stars: `_italic_` and `__bold__` give the same result.

---

## Headings

```
# Heading 1
## Heading 2
### Heading 3
#### Heading 4
```

Start a line with one to six `#` marks and a space. Headings also build the outline of the document. Keep one top heading per document and use the smaller levels for its sections.

---

## Lists

```
- An item
- Another item
  - A nested item

1. First step
2. Second step
3. Third step
```

Start a bullet with `-`, `*` or `+`, and a step with a number and a dot. Indent an item by two spaces to nest it under the one above.

---

## Task Lists

```
- [ ] Something still to do
- [x] Something already done
```

Click a box in the editor to tick it off. Task items are ordinary list items with a box, so they nest and mix with other items.

---

## Links

### Standard Markdown Links

```
[Link text](https://example.org)
[Another note](Notes/Meeting.md)
![Image description](images/photo.png)
```

The text in square brackets is what the reader sees; the address in round brackets is where the link goes. An exclamation mark in front shows an image instead. Paths of other files in the project are written relative to the current document.

### Wiki-Links

```
[[Welcome.md]]
[[Welcome.md|the welcome page]]
[[Welcome.md#Good to Know]]
```

Wiki links connect documents of this project by name. Add a `|` for your own link text, or a `#` to jump to a heading. A wiki link still finds its document when that file moves to another folder, because it is looked up by name.

---

## Blockquotes

```
> A quoted passage.
> It can span several lines.
```

Quotes are handy for citing your sources or setting a remark apart. Add a second `>` to quote inside a quote.

---

## Code

````
```
function greet(name) {
  return "Hello, " + name;
}
```
````

Wrap longer code in three backticks on lines of their own. You may add a language name after the opening backticks. Inline code keeps its spaces and marks exactly as typed, which makes it right for file names and commands.

---

## Horizontal Rule

```
---
```

Three dashes on a line of their own draw a dividing line, like the ones between the sections of this page. Leave an empty line above it, otherwise the dashes can turn the text above into a heading.

---

## Escaping Characters

```
\*not italic\*
\# not a heading
1\. not a numbered list
```

Simply put a backslash in front of a mark to show it as an ordinary character. Marks that can need escaping include the star, the underscore, the hash, the backtick, square brackets and the backslash itself.

---
)DOC";

}  // namespace velna
