import type { Feature } from "../registry";
import { AddressBookPage } from "./page";
import { BOOK_TEXTS } from "./texts";

// The organisation account and its sealed address book.
export const feature: Feature = {
  id: "book",
  routes: [{ id: "addressBook", order: 300, label: BOOK_TEXTS.bookTitle, page: AddressBookPage }],
};
